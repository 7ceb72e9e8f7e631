#include "quenlark_core/time.hpp"

#include <date/tz.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

namespace quenlark_core {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

// ---- clock ----

std::mutex &clock_mutex() {
  static std::mutex m;
  return m;
}

std::function<SysNanos()> &clock_source() {
  static std::function<SysNanos()> clock;
  return clock;
}

// ---- zone ----

const date::time_zone *find_zone(const std::string &name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception &) {
    return nullptr;
  }
}

const date::time_zone *choose_local_zone() {
  // The packaged date library asks only /etc/localtime, while the C library, the desktop and the
  // user's shell honour TZ; reading TZ first keeps every program of a session on one zone.
  if (const char *env = std::getenv("TZ"); env != nullptr) {
    std::string name(env);
    if (!name.empty() && name.front() == ':') name.erase(0, 1);
    if (name.empty()) name = "UTC";  // as the C library reads an empty TZ
    if (auto pos = name.find("zoneinfo/"); name.front() == '/' && pos != std::string::npos) {
      name.erase(0, pos + std::string_view("zoneinfo/").size());
    }
    if (const date::time_zone *zone = find_zone(name)) return zone;
  }
  try {
    return date::current_zone();
  } catch (const std::exception &) {
  }
  return find_zone("UTC");
}

// ---- local time through the C library ----
//
// The date library's zone database scans every file of the zone directory on first use, which costs a
// short-lived program such as the tool server more than all its other start-up work. The local questions
// (the offset at an instant; what a wall-clock reading names) need only the one zone, and the C library
// reads just that zone's file. It is asked only when it will read the very file the date library would
// choose (see choose_local_zone); in any other set-up the date library answers, as before.

constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";

std::string real_path(const std::string &path) {
  std::array<char, PATH_MAX> buffer{};
  return ::realpath(path.c_str(), buffer.data()) != nullptr ? std::string(buffer.data()) : std::string();
}

// A zone name that the date library lists and finds in the zone directory, as a compiled zone file.
bool is_plain_zone_file(const std::string &name) {
  if (name.empty() || name.front() == '/' || name == "Factory" || name == "localtime" ||
      name == "posixrules" || name.starts_with("posix/") || name.starts_with("right/"))
    return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '+' || c == '/';
    if (!ok) return false;
  }
  if (name.find("//") != std::string::npos || name.ends_with('/')) return false;
  const std::string path = std::string(kZoneDir) + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 4> magic{};
  const bool tzif = ::read(fd, magic.data(), magic.size()) == 4 && std::memcmp(magic.data(), "TZif", 4) == 0;
  ::close(fd);
  return tzif;
}

// True when the C library's local time is the zone choose_local_zone would take, read from the same file.
bool c_library_reads_the_chosen_zone() {
  if (std::getenv("TZDIR") != nullptr) return false;  // the C library would look elsewhere
  const char *env = std::getenv("TZ");
  if (env == nullptr) {
    // Both read /etc/localtime: the date library by the zone name its link points to.
    std::array<char, PATH_MAX> target{};
    const ssize_t n = ::readlink("/etc/localtime", target.data(), target.size() - 1);
    if (n <= 0) return false;
    const std::string link(target.data(), static_cast<std::size_t>(n));
    const auto pos = link.find("zoneinfo/");
    if (pos == std::string::npos) return false;
    const std::string name = link.substr(pos + std::string_view("zoneinfo/").size());
    return is_plain_zone_file(name) && real_path("/etc/localtime") == real_path(std::string(kZoneDir) + name);
  }
  std::string name(env);
  if (!name.empty() && name.front() == ':') name.erase(0, 1);
  if (name.empty()) return is_plain_zone_file("UTC");  // UTC for both
  if (name.front() == '/') {
    // An absolute path: the C library reads it, the date library the zone named after "zoneinfo/".
    const auto pos = name.find("zoneinfo/");
    if (pos == std::string::npos) return false;
    const std::string zone = name.substr(pos + std::string_view("zoneinfo/").size());
    return is_plain_zone_file(zone) && real_path(name) == real_path(std::string(kZoneDir) + zone);
  }
  return is_plain_zone_file(name);
}

bool use_c_library() {
  static const bool use = c_library_reads_the_chosen_zone();
  return use;
}

// The offset of local time at an instant, from the C library (0 where it has no answer).
seconds c_library_offset(seconds since_epoch) {
  const std::time_t t = static_cast<std::time_t>(since_epoch.count());
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return seconds{0};
  return seconds{tm.tm_gmtoff};
}

// What a wall-clock reading names: an instant of an offset o is a reading minus o whose offset is o. The
// offsets a day before and a day after the reading cover every clock change next to it.
LocalResolution c_library_resolve(LocalNanos local) {
  const seconds reading = date::floor<seconds>(local).time_since_epoch();
  const std::array<seconds, 2> candidates = {c_library_offset(reading - days{1}),
                                             c_library_offset(reading + days{1})};
  std::array<seconds, 2> found{};
  std::size_t count = 0;
  for (const seconds offset : candidates) {
    if (c_library_offset(reading - offset) != offset) continue;
    if (count == 1 && found[0] == offset) continue;
    found[count++] = offset;
  }
  if (count == 0) return {LocalKind::nonexistent, {}};
  if (count == 2) return {LocalKind::ambiguous, {}};
  return {LocalKind::unique, Instant{SysNanos{local.time_since_epoch() - found[0]}, found[0]}};
}

// ---- text scanning ----

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  bool digits(std::size_t count, int &out) {
    if (text_.size() - pos_ < count) return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    out = value;
    return true;
  }

  bool literal(char expected) {
    if (at_end() || text_[pos_] != expected) return false;
    ++pos_;
    return true;
  }

  bool one_of(std::string_view set, char &got) {
    if (at_end() || set.find(text_[pos_]) == std::string_view::npos) return false;
    got = text_[pos_++];
    return true;
  }

  // Digits after a decimal point: at least one; those past the ninth are dropped.
  bool fraction(std::int64_t &nanos) {
    std::int64_t value = 0;
    std::size_t count = 0;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (count < 9) value = value * 10 + (text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) return false;
    for (std::size_t i = count; i < 9; ++i) value *= 10;
    nanos = value;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
};

bool read_date(Cursor &in, Civil &c) {
  return in.digits(4, c.year) && in.literal('-') && in.digits(2, c.month) && in.literal('-') &&
         in.digits(2, c.day);
}

// Seconds since the epoch of a civil reading; empty when a field is out of range or the result would
// not fit the nanosecond clock (with a day to spare for offsets and small additions).
std::optional<seconds> civil_seconds(const Civil &c) {
  const date::year_month_day ymd{date::year{c.year}, date::month{static_cast<unsigned>(c.month)},
                                 date::day{static_cast<unsigned>(c.day)}};
  if (!ymd.ok() || c.hour > 23 || c.minute > 59 || c.second > 60) return std::nullopt;
  const seconds total =
      date::sys_days{ymd}.time_since_epoch() + hours{c.hour} + minutes{c.minute} + seconds{c.second};
  constexpr std::int64_t limit =
      std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 2 * std::int64_t{86'400};
  if (total.count() > limit || total.count() < -limit) return std::nullopt;
  return total;
}

std::optional<LocalNanos> parse_naive(std::string_view text, bool with_seconds) {
  Cursor in(text);
  Civil c;
  if (!read_date(in, c) || !in.literal('T') || !in.digits(2, c.hour) || !in.literal(':') ||
      !in.digits(2, c.minute)) {
    return std::nullopt;
  }
  if (with_seconds && (!in.literal(':') || !in.digits(2, c.second))) return std::nullopt;
  if (!in.at_end()) return std::nullopt;
  const auto total = civil_seconds(c);
  if (!total) return std::nullopt;
  return LocalNanos{nanoseconds{*total}};
}

void append_two(std::string &out, long value) {
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

// ---- clock ----

SysNanos clock_now() {
  std::function<SysNanos()> clock;
  {
    std::lock_guard lock(clock_mutex());
    clock = clock_source();
  }
  if (clock) return clock();
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

void set_clock_source(std::function<SysNanos()> source) {
  std::lock_guard lock(clock_mutex());
  clock_source() = std::move(source);
}

void set_clock_for_testing(std::function<SysNanos()> clock) { set_clock_source(std::move(clock)); }

// ---- parsing ----

std::optional<Instant> parse_rfc3339(std::string_view text) {
  Cursor in(text);
  Civil c;
  char separator = 0;
  if (!read_date(in, c) || !in.one_of("Tt ", separator) || !in.digits(2, c.hour) || !in.literal(':') ||
      !in.digits(2, c.minute) || !in.literal(':') || !in.digits(2, c.second)) {
    return std::nullopt;
  }
  if (in.literal('.') && !in.fraction(c.nanos)) return std::nullopt;

  seconds offset{0};
  char sign = 0;
  if (in.one_of("Zz", sign)) {
  } else if (in.one_of("+-", sign)) {
    int oh = 0, om = 0;
    if (!in.digits(2, oh) || !in.literal(':') || !in.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = hours{oh} + minutes{om};
    if (sign == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  if (!in.at_end()) return std::nullopt;

  const auto local = civil_seconds(c);
  if (!local) return std::nullopt;
  return Instant{SysNanos{nanoseconds{*local - offset} + nanoseconds{c.nanos}}, offset};
}

std::optional<LocalNanos> parse_naive_seconds(std::string_view text) { return parse_naive(text, true); }

std::optional<LocalNanos> parse_naive_minutes(std::string_view text) { return parse_naive(text, false); }

// ---- formatting ----

std::string format_rfc3339(const Instant &instant) {
  // RFC 3339 offsets have no seconds (zones before about 1900 do); rounding the written offset to the
  // minute and showing the wall clock for that offset keeps the text naming the same instant.
  const long offset_minutes = static_cast<long>(
      (instant.offset.count() >= 0 ? instant.offset.count() + 30 : instant.offset.count() - 30) / 60);
  const auto shown = instant.utc.time_since_epoch() + minutes{offset_minutes};
  const auto day = date::floor<days>(shown);
  const date::year_month_day ymd{date::sys_days{day}};
  const date::hh_mm_ss<nanoseconds> tod{shown - day};

  std::string out;
  out.reserve(35);
  const int year = static_cast<int>(ymd.year());
  char year_text[8];
  std::snprintf(year_text, sizeof year_text, "%04d", year);
  out += year_text;
  out.push_back('-');
  append_two(out, static_cast<unsigned>(ymd.month()));
  out.push_back('-');
  append_two(out, static_cast<unsigned>(ymd.day()));
  out.push_back('T');
  append_two(out, tod.hours().count());
  out.push_back(':');
  append_two(out, tod.minutes().count());
  out.push_back(':');
  append_two(out, tod.seconds().count());

  long nanos = static_cast<long>(tod.subseconds().count());
  if (nanos != 0) {
    int digits = 9;
    if (nanos % 1'000'000 == 0) {
      digits = 3;
      nanos /= 1'000'000;
    } else if (nanos % 1'000 == 0) {
      digits = 6;
      nanos /= 1'000;
    }
    char fraction[12];
    std::snprintf(fraction, sizeof fraction, ".%0*ld", digits, nanos);
    out += fraction;
  }

  out.push_back(offset_minutes < 0 ? '-' : '+');
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  append_two(out, magnitude / 60);
  out.push_back(':');
  append_two(out, magnitude % 60);
  return out;
}

std::string now_utc_rfc3339() { return format_rfc3339(Instant{clock_now(), seconds{0}}); }

// ---- local zone ----

const date::time_zone *local_zone() {
  static const date::time_zone *const zone = choose_local_zone();
  return zone;
}

LocalResolution resolve_local(LocalNanos local) {
  if (use_c_library()) return c_library_resolve(local);
  const date::time_zone *zone = local_zone();
  if (zone == nullptr) return {LocalKind::unique, Instant{SysNanos{local.time_since_epoch()}, seconds{0}}};
  try {
    const date::local_info info = zone->get_info(date::floor<seconds>(local));
    switch (info.result) {
      case date::local_info::unique:
        return {LocalKind::unique,
                Instant{SysNanos{local.time_since_epoch() - info.first.offset}, info.first.offset}};
      case date::local_info::nonexistent:
        return {LocalKind::nonexistent, {}};
      case date::local_info::ambiguous:
        return {LocalKind::ambiguous, {}};
    }
  } catch (const std::exception &) {
  }
  return {LocalKind::unique, Instant{SysNanos{local.time_since_epoch()}, seconds{0}}};
}

Instant to_local(SysNanos utc) {
  if (use_c_library()) return Instant{utc, c_library_offset(date::floor<seconds>(utc).time_since_epoch())};
  const date::time_zone *zone = local_zone();
  if (zone == nullptr) return Instant{utc, seconds{0}};
  try {
    return Instant{utc, zone->get_info(date::floor<seconds>(utc)).offset};
  } catch (const std::exception &) {
    return Instant{utc, seconds{0}};
  }
}

LocalNanos local_reading(SysNanos utc) { return LocalNanos{utc.time_since_epoch() + to_local(utc).offset}; }

Instant now_local() { return to_local(clock_now()); }

}  // namespace quenlark_core
