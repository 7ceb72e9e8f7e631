#include "shell/qt/window.hpp"

#include <QCloseEvent>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <chrono>
#include <utility>

namespace shell {

namespace {

// True in a parsed document that is not the initial empty one. The profile's document-creation scripts (the
// page bridge) have run by then.
const char *FIRST_PAGE_PARSED = "document.readyState !== 'loading' && location.href !== 'about:blank'";
constexpr std::chrono::milliseconds RECHECK{50};

}  // namespace

QtWindow::QtWindow(std::string label, bool resizable) : label_(std::move(label)), resizable_(resizable) {
  setAttribute(Qt::WA_DeleteOnClose);
}

void QtWindow::set_inner_size(int width, int height) {
  if (resizable_) {
    resize(width, height);
  } else {
    setFixedSize(width, height);
  }
}

void QtWindow::hold_scripts_until_first_page() {
  first_page_ready_ = false;
  connect(page(), &QWebEnginePage::loadFinished, this, [this] { first_page_ready(); });
}

void QtWindow::evaluate(const QString &script) {
  if (first_page_ready_) {
    page()->runJavaScript(script);
    return;
  }
  waiting_scripts_.push_back(script);
  check_first_page();
}

// The load's end may be far off (a slow picture, a stalled tracker); the parsed document is enough, so the
// page is asked until it is there.
void QtWindow::check_first_page() {
  if (first_page_ready_ || checking_) return;
  checking_ = true;
  QPointer<QtWindow> self(this);
  page()->runJavaScript(QString::fromUtf8(FIRST_PAGE_PARSED), [self](const QVariant &parsed) {
    if (!self) return;
    self->checking_ = false;
    if (parsed.toBool()) {
      self->first_page_ready();
    } else if (!self->first_page_ready_) {
      QTimer::singleShot(RECHECK, self, [self] {
        if (self) self->check_first_page();
      });
    }
  });
}

void QtWindow::first_page_ready() {
  if (first_page_ready_) return;
  first_page_ready_ = true;
  for (const QString &script : std::exchange(waiting_scripts_, {})) page()->runJavaScript(script);
}

bool QtWindow::event(QEvent *e) {
  if (e->type() == QEvent::WindowDeactivate) {
    for (const auto &handler : focus_lost_) handler();
  }
  return QWebEngineView::event(e);
}

void QtWindow::closeEvent(QCloseEvent *e) {
  closing_ = true;
  QWebEngineView::closeEvent(e);
}

}  // namespace shell
