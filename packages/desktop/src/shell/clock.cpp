/*
 * Supplies time from two sources: one passes through to the system clock, the other holds a time
 * point under a mutex and moves it only when told to. The note store is tied to a clock by a
 * callback that asks it anew at each reading, so moving a virtual clock moves the store's time
 * too.
 */
#include "shell/clock.hpp"

#include <thread>

#include "quenlark_core/time.hpp"

namespace shell {

Clock::time_point RealClock::now() { return std::chrono::system_clock::now(); }

void RealClock::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void connect_store_clock(Clock *clock) {
  if (clock == nullptr) {
    quenlark_core::set_clock_source({});
    return;
  }
  quenlark_core::set_clock_source(
      [clock] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->now()); });
}

std::int64_t unix_millis(Clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // The part below a second is cut, not rounded: 1.2349 s gives 1 s and 234,900,000 ns, hence 1000
  // + 234 = 1234.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return secs.count() * 1000 + nanos.count() / 1'000'000;
}

VirtualClock::VirtualClock(time_point start) : now_(start) {}

Clock::time_point VirtualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void VirtualClock::sleep_for(std::chrono::milliseconds duration) {
  std::function<void(time_point)> hook;
  time_point after;
  {
    std::lock_guard lock(mutex_);
    now_ += duration;
    sleeps_.push_back(duration);
    // Copied here and called after the lock is released, because a hook that reads or moves this
    // clock would otherwise lock the same non-recursive mutex again.
    hook = hook_;
    after = now_;
  }
  if (hook) hook(after);
}

void VirtualClock::advance(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  now_ += duration;
}

void VirtualClock::set(time_point t) {
  std::lock_guard lock(mutex_);
  now_ = t;
}

std::vector<std::chrono::milliseconds> VirtualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void VirtualClock::on_sleep(std::function<void(time_point)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

}  // namespace shell
