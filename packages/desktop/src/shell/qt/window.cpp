#include "shell/qt/window.hpp"

#include <QCloseEvent>
#include <QEvent>

namespace shell {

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
