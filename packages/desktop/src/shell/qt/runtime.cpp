#include "shell/qt/runtime.hpp"

namespace shell {

QtRuntime::QtRuntime() : pool_(new QThreadPool) {
  // Long-lived loops (queue check, login watcher) each hold a thread while they sleep; leave room for the
  // short commands beside them.
  pool_->setMaxThreadCount(32);
}

void QtRuntime::spawn(std::function<void()> task) { pool_->start(std::move(task)); }

}  // namespace shell
