#pragma once
// Time rules of the queue: when a note file counts as stuck, when a scheduled note counts as
// published, and how the tool server picks a new note's time from an explicit date, a hint such as
// "morning", or nothing at all. Pure apart from reading clock_now() for the odd offset.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quenlark_core/time.hpp"

namespace quenlark_core::scheduling {

// What the desktop queue check passes.
inline constexpr std::int64_t STALE_THRESHOLD_MS = 1'800'000;
inline constexpr std::int64_t PUBLISH_GRACE_MINUTES = 5;

// Slot finding.
inline constexpr std::chrono::minutes NOW_DELAY{3};
inline constexpr std::chrono::minutes MIN_GAP{30};
inline constexpr std::chrono::minutes CLOSENESS{30};  // the default rule searches when a note is nearer
inline constexpr std::chrono::minutes FALLBACK_AFTER_LAST{30};
inline constexpr int MAX_ODD_OFFSET_MINUTES = 7;
inline constexpr std::chrono::hours ONE_DAY{24};
inline constexpr int DAY_WINDOW_START_HOUR = 8;
inline constexpr int DAY_WINDOW_END_HOUR = 21;

inline constexpr std::string_view NO_SLOT_ERROR = "No available time slot in the requested window.";

// True when more than threshold_ms whole milliseconds passed from file_time to now; a file time after
// now is never stale.
bool is_stale_at(SysNanos file_time, SysNanos now, std::int64_t threshold_ms);

// True when now is at or after scheduledAt plus the grace. scheduledAt is read as RFC 3339, else as
// "%Y-%m-%dT%H:%M:%S" or "%Y-%m-%dT%H:%M" taken as UTC; an unreadable text is never past.
bool is_past_trigger_time_at(std::string_view scheduled_at, SysNanos now, std::int64_t grace_minutes);
// The comparison of is_past_trigger_time_at for an instant already read: to the nanosecond, and a sum past
// the end of the clock's range is never reached.
bool is_past_instant_at(SysNanos time, SysNanos now, std::int64_t grace_minutes);

// The schedule time of a new note from an explicit `at`, a `when` hint, or neither. `now` is the
// caller's current local time; `existing` the readable schedule times of the queued notes, any order.
std::expected<Instant, std::string> resolve_schedule_time_with_existing(std::optional<std::string_view> at,
                                                                        std::optional<std::string_view> when,
                                                                        const Instant &now,
                                                                        std::span<const Instant> existing);

// The middle of the largest gap of at least 30 minutes in [start, end] between the existing times
// (ascending), plus the odd offset; failing that, start plus 3 minutes or 30 minutes after the latest
// note in the window.
std::expected<Instant, std::string> find_best_slot(const Instant &start, const Instant &end,
                                                   std::span<const Instant> existing);

// t plus 0 to 7 whole minutes taken from the clock's nanoseconds, in the local offset of the result.
Instant add_odd_offset(const Instant &t);

// hour:minute:00 local time on t's local date; t itself when that reading is skipped or repeated by a
// clock change (or hour/minute are out of range).
Instant set_time(const Instant &t, int hour, int minute);

// A queued note's scheduledAt as an existing time for the slot finder: RFC 3339 with its own offset,
// else "%Y-%m-%dT%H:%M:%S" as a local reading that names exactly one instant; otherwise none.
std::optional<Instant> parse_existing_time(std::string_view scheduled_at);

}  // namespace quenlark_core::scheduling
