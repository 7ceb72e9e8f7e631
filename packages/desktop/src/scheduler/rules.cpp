/*
 * Turns a note's scheduledAt text into the moment it triggers, and cuts note bodies down for
 * activity lines and notifications. trigger_instant does the reading; the UTC text, the local time
 * and the past test all start from it, so they agree on the moment a text names. A text it cannot
 * read makes the first two fail, while the past test falls back to another reading.
 */
#include "scheduler/rules.hpp"

#include <chrono>
#include <cstdio>
#include <optional>

#include "quenlark_core/scheduling.hpp"
#include "quenlark_core/time.hpp"
#include "scheduler/white_space.hpp"

namespace scheduler {
namespace {

using quenlark_core::LocalKind;
using quenlark_core::LocalNanos;
using quenlark_core::SysNanos;

// Passes a missing time through as none, so a parser's result can be handed in directly. A local
// time that a clock change skips or repeats gives none too, rather than a guess.
std::optional<SysNanos> unique_instant(const std::optional<LocalNanos> &local) {
  if (!local) return std::nullopt;
  const quenlark_core::LocalResolution resolved = quenlark_core::resolve_local(*local);
  if (resolved.kind != LocalKind::unique) return std::nullopt;
  return resolved.instant.utc;
}

std::string format_trigger(SysNanos instant) {
  using namespace std::chrono;
  const auto millis = floor<milliseconds>(instant);
  // Floor also rounds down before 1970, so the time of day is never negative: one millisecond
  // before the epoch prints as 1969-12-31T23:59:59.999Z.
  const auto day = floor<days>(millis);
  const year_month_day date{day};
  const hh_mm_ss time{millis - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

}  // namespace

// The first form that yields an instant wins. Cutting to milliseconds here keeps the past test on
// the same value that is sent: 07:00:00.1239Z counts as 07:00:00.123.
std::optional<SysNanos> trigger_instant(std::string_view scheduled_at) {
  std::optional<SysNanos> instant;
  if (const auto written = quenlark_core::parse_rfc3339(scheduled_at)) {
    instant = written->utc;
  } else if (const auto local = unique_instant(quenlark_core::parse_naive_seconds(scheduled_at))) {
    instant = local;
  } else {
    instant = unique_instant(quenlark_core::parse_naive_minutes(scheduled_at));
  }
  if (!instant) return std::nullopt;
  // Substack is given milliseconds.
  return std::chrono::floor<std::chrono::milliseconds>(*instant);
}

std::optional<quenlark_core::Instant> local_trigger(std::string_view scheduled_at) {
  const auto instant = trigger_instant(scheduled_at);
  if (!instant) return std::nullopt;
  return quenlark_core::to_local(*instant);
}

std::expected<std::string, std::string> to_utc_trigger_at(std::string_view scheduled_at) {
  const auto instant = trigger_instant(scheduled_at);
  if (!instant) return std::unexpected("Cannot parse scheduledAt: " + std::string(scheduled_at));
  return format_trigger(*instant);
}

bool is_past_trigger(std::string_view scheduled_at, SysNanos now, std::int64_t grace_minutes) {
  if (const auto sent = trigger_instant(scheduled_at))
    return quenlark_core::scheduling::is_past_instant_at(*sent, now, grace_minutes);
  return quenlark_core::scheduling::is_past_trigger_time_at(scheduled_at, now, grace_minutes);
}

std::string note_preview(std::string_view text, std::size_t words) {
  std::string preview;
  std::size_t taken = 0;
  std::size_t at = 0;
  while (taken < words && at < text.size()) {
    if (const std::size_t space = white_space_at(text, at); space > 0) {
      at += space;
      continue;
    }
    // Stepping by single bytes keeps characters whole, since a continuation byte never starts
    // white space.
    const std::size_t start = at;
    while (at < text.size() && white_space_at(text, at) == 0) ++at;
    if (taken++ > 0) preview += ' ';
    preview += text.substr(start, at - start);
  }
  return preview;
}

std::string notification_body(std::string_view body) {
  constexpr std::size_t whole_limit = 100;
  // Leaves room for the three dots within the 100 bytes.
  constexpr std::size_t kept_limit = 97;
  if (body.size() <= whole_limit) return std::string(body);
  // With a four-byte character at bytes 95 to 98, the cut moves back from 97 to 95 and drops it
  // whole.
  std::size_t kept = kept_limit;
  // A continuation byte (10xxxxxx) at the cut means the cut falls inside a character.
  while (kept > 0 && (static_cast<unsigned char>(body[kept]) & 0xC0) == 0x80) --kept;
  return std::string(body.substr(0, kept)) + "...";
}

}  // namespace scheduler
