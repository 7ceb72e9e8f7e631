#pragma once
// The asynchronous runtime of the program: a thread pool. It is never destroyed, so a task that still sleeps
// when the event loop ends does not hold up the program's exit.

#include <QThreadPool>

#include "shell/runtime.hpp"

namespace shell {

class QtRuntime final : public Runtime {
 public:
  QtRuntime();
  void spawn(std::function<void()> task) override;

 private:
  QThreadPool *pool_;
};

}  // namespace shell
