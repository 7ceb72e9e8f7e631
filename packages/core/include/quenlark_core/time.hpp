#pragma once
// Time helpers shared by the store, the scheduling rules and the desktop program: RFC 3339 text,
// local readings in the machine's zone (which may name one, no or two instants), and the one clock
// that everything reads, so tests can pin it.

#include <date/date.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace quenlark_core {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;
using LocalNanos = date::local_time<std::chrono::nanoseconds>;

// An instant with the UTC offset it is written in. Comparisons use the UTC value only.
struct Instant {
  SysNanos utc{};
  std::chrono::seconds offset{0};

  friend bool operator==(const Instant &a, const Instant &b) { return a.utc == b.utc; }
  friend auto operator<=>(const Instant &a, const Instant &b) { return a.utc <=> b.utc; }
};

// The current time: the system clock, or the source installed below.
SysNanos clock_now();
// Makes `source` the clock that clock_now() reads, so a program that keeps its own clock (the desktop
// program's, or a test's virtual one) stamps the store with the same time; an empty function restores the
// system clock.
void set_clock_source(std::function<SysNanos()> source);
// The same, under the name the store's own tests use.
void set_clock_for_testing(std::function<SysNanos()> clock);

// RFC 3339 date-time with offset: 'T', 't' or a blank between date and time; 'Z', 'z' or +hh:mm / -hh:mm;
// an optional seconds fraction. The whole text must match. Fraction digits past the ninth are read and
// dropped (the value is truncated to the nanosecond); a leap second :60 reads as the following second.
// Instants outside the nanosecond clock's range (about 1678 to 2261) are not readable.
std::optional<Instant> parse_rfc3339(std::string_view text);
// A date and time without offset in exactly "%Y-%m-%dT%H:%M:%S" or "%Y-%m-%dT%H:%M" (no fraction, no
// trailing text; two digits for every field but the four-digit year, the letter T in upper case).
std::optional<LocalNanos> parse_naive_seconds(std::string_view text);
std::optional<LocalNanos> parse_naive_minutes(std::string_view text);

// "2024-11-05T09:00:00+01:00": seconds always, a fraction of 3, 6 or 9 digits only when needed
// (the fewest that show the value exactly), the offset as +hh:mm (UTC is +00:00, never Z).
std::string format_rfc3339(const Instant &instant);
// The current time in UTC in that form, as the store stamps createdAt and postedAt.
std::string now_utc_rfc3339();

// The machine's zone: the TZ variable when it names a known zone (a leading ':' and a zoneinfo
// directory prefix are ignored; an empty TZ means UTC), else the system's configured zone. Chosen once
// per process. Null only when no time zone database can be read; the functions below then use UTC.
const date::time_zone *local_zone();

// What a local wall-clock reading names in the machine's zone.
enum class LocalKind { unique, nonexistent, ambiguous };
struct LocalResolution {
  LocalKind kind = LocalKind::unique;
  Instant instant;  // meaningful when kind is unique
};
LocalResolution resolve_local(LocalNanos local);
// The instant in the machine's zone, carrying the local offset at that instant.
Instant to_local(SysNanos utc);
// The wall-clock reading of an instant in the machine's zone.
LocalNanos local_reading(SysNanos utc);
// clock_now() in the machine's zone.
Instant now_local();

}  // namespace quenlark_core
