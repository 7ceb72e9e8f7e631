#pragma once
// Time as the modules see it. The program uses the system clock; tests use VirtualClock, whose waits return
// at once and move its time forward, so a wait of minutes costs microseconds.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace shell {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

class RealClock final : public Clock {
 public:
  time_point now() override;
  void sleep_for(std::chrono::milliseconds duration) override;
};

// Makes the note store read `clock` (its postedAt, archive months and activity lines), so the store and the
// modules see one time; null gives the store back the system clock. `clock` must outlive its use.
void connect_store_clock(Clock *clock);

// Whole milliseconds since 1970-01-01T00:00:00Z; a time before 1970 gives 0.
std::int64_t unix_millis(Clock::time_point t);

class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(time_point start = time_point{std::chrono::seconds{1'750'000'000}});

  time_point now() override;
  // Moves the virtual time forward by `duration`, records the wait, then runs the sleep hook (if any)
  // outside the lock, so a test can let a page answer "while" the caller waits.
  void sleep_for(std::chrono::milliseconds duration) override;

  void advance(std::chrono::milliseconds duration);
  void set(time_point t);
  std::vector<std::chrono::milliseconds> sleeps() const;
  void on_sleep(std::function<void(time_point)> hook);

 private:
  mutable std::mutex mutex_;
  time_point now_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void(time_point)> hook_;
};

}  // namespace shell
