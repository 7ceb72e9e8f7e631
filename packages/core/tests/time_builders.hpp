#pragma once
// Instants and wall-clock readings spelled as calendar fields, for the time and scheduling tests.

#include <chrono>
#include <string>

#include "quenlark_core/time.hpp"

namespace quenlark_core::time_builders {

inline SysNanos utc(int y, unsigned m, unsigned d, int h, int mi, int s = 0, long ns = 0) {
  using namespace std::chrono;
  return SysNanos{date::sys_days{date::year{y} / date::month{m} / date::day{d}}} + hours{h} + minutes{mi} +
         seconds{s} + nanoseconds{ns};
}

inline LocalNanos wall(int y, unsigned m, unsigned d, int h, int mi, int s = 0, long ns = 0) {
  using namespace std::chrono;
  return LocalNanos{date::local_days{date::year{y} / date::month{m} / date::day{d}}} + hours{h} +
         minutes{mi} + seconds{s} + nanoseconds{ns};
}

// The active zone's name, empty when none could be found.
inline std::string zone_name() {
  return local_zone() == nullptr ? std::string() : std::string(local_zone()->name());
}

}  // namespace quenlark_core::time_builders
