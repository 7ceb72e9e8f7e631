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
// How long an asked page may take to answer before it is asked again. The engine drops the answer of a
// script whose frame is replaced meanwhile (a redirect, a navigation of the page's own), and a check
// waiting for that answer would hold the scripts until the load ends, or for good.
constexpr std::chrono::milliseconds ANSWER_WAIT{1000};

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

bool QtWindow::page_ready() {
  if (!first_page_ready_ && !closing_) check_first_page();
  return first_page_ready_;
}

void QtWindow::evaluate(const QString &script) {
  // A closing window's request has been given up: its script must not start after all.
  if (closing_) return;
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
  if (first_page_ready_ || checking_ || closing_) return;
  checking_ = true;
  const unsigned check = ++checks_;
  QPointer<QtWindow> self(this);
  page()->runJavaScript(QString::fromUtf8(FIRST_PAGE_PARSED), [self, check](const QVariant &parsed) {
    if (!self || check != self->checks_) return;
    self->checking_ = false;
    if (parsed.toBool()) {
      self->first_page_ready();
    } else if (!self->first_page_ready_) {
      QTimer::singleShot(RECHECK, self, [self] {
        if (self) self->check_first_page();
      });
    }
  });
  QTimer::singleShot(ANSWER_WAIT, self, [self, check] {
    if (!self || !self->checking_ || check != self->checks_) return;
    self->checking_ = false;
    self->check_first_page();
  });
}

void QtWindow::first_page_ready() {
  if (first_page_ready_ || closing_) return;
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
  waiting_scripts_.clear();
  QWebEngineView::closeEvent(e);
}

}  // namespace shell
