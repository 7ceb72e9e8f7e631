#pragma once
// The asynchronous runtime of the program: a thread pool. The program never destroys it: the tasks that
// stop() parks keep its threads until the process ends.

#include <QThreadPool>
#include <chrono>
#include <functional>
#include <memory>

#include "shell/clock.hpp"
#include "shell/runtime.hpp"

namespace shell {

class QtRuntime final : public Runtime {
 public:
  QtRuntime();
  // After stop() a task that has not started yet never runs.
  void spawn(std::function<void()> task) override;

  // A wait of `duration`. A task of this runtime that waits after stop() has begun never returns from it: it
  // stays parked there, touching nothing, until the process ends. Other threads simply sleep.
  void wait(std::chrono::milliseconds duration);

  // Ends the tasks before the program tears down what they use (the App, the shell, the session state): each
  // parks at its next wait, and this returns once every task has returned or parked. `cancel` runs once,
  // after the tasks are told to park, to end what they may be blocked in (a request on a stalled network, a
  // call to the bus) so that they reach that wait. `serve` runs while it waits, so that the calls a task
  // makes to the UI thread on its way there are answered after the event loop has ended. False when a task
  // is still busy after `limit`: it goes on using what it holds, so the caller must not tear that down.
  bool stop(const std::function<void()> &serve, std::chrono::milliseconds limit,
            const std::function<void()> &cancel = {});

 private:
  struct Tasks;
  QThreadPool *pool_;
  std::shared_ptr<Tasks> tasks_;
};

// The system clock, whose waits are those of `runtime`, so that stopping the runtime reaches a task that
// sleeps.
class RuntimeClock final : public Clock {
 public:
  explicit RuntimeClock(QtRuntime &runtime) : runtime_(runtime) {}
  time_point now() override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { runtime_.wait(duration); }

 private:
  QtRuntime &runtime_;
};

}  // namespace shell
