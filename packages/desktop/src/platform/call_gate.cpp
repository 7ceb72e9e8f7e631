#include "platform/call_gate.hpp"

#include <QEventLoop>
#include <QMetaObject>

namespace platform {

void CallGate::run(QEventLoop &loop) {
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    loops_.insert(&loop);
  }
  loop.exec();
  const std::lock_guard lock(mutex_);
  loops_.erase(&loop);
}

bool CallGate::closed() {
  const std::lock_guard lock(mutex_);
  return closed_;
}

void CallGate::close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  // Queued to the loop's own thread: a quit posted before its exec() starts still ends it there. The loop
  // leaves the set before it is destroyed, and the lock keeps it from going while the quit is posted.
  for (QEventLoop *loop : loops_) QMetaObject::invokeMethod(loop, &QEventLoop::quit, Qt::QueuedConnection);
}

}  // namespace platform
