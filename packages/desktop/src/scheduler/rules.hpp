#pragma once
// The pure parts of submitting a note: the trigger time Substack is given, the short preview the activity
// lines quote, and the body a notification can hold.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quenlark_core/time.hpp"

namespace scheduler {

// "2026-04-06T07:00:00.000Z" from scheduledAt: RFC 3339 with an offset, else "%Y-%m-%dT%H:%M:%S" or
// "%Y-%m-%dT%H:%M" read in the machine's zone when that reading names exactly one instant. Otherwise the
// error "Cannot parse scheduledAt: " followed by the text.
std::expected<std::string, std::string> to_utc_trigger_at(std::string_view scheduled_at);
// The instant of that trigger time (to the millisecond), or none where to_utc_trigger_at fails.
std::optional<quenlark_core::SysNanos> trigger_instant(std::string_view scheduled_at);
// That instant with the offset of the machine's zone there: what the machine's clock reads when the note goes
// out. None where to_utc_trigger_at fails.
std::optional<quenlark_core::Instant> local_trigger(std::string_view scheduled_at);
// Whether `now` is at or after scheduledAt plus the grace, with scheduledAt read as the instant its trigger
// time names, so an offset-less time is due when Substack publishes it. A text the trigger cannot be made
// from is read as the store's publish test reads it (offset-less as UTC).
bool is_past_trigger(std::string_view scheduled_at, quenlark_core::SysNanos now, std::int64_t grace_minutes);

// The first `words` words of the text, split at runs of Unicode white space and joined by single blanks.
std::string note_preview(std::string_view text, std::size_t words);

// The body as a notification shows it: whole up to 100 bytes, else its first 97 bytes or fewer, cut at a
// UTF-8 character boundary, and "...".
std::string notification_body(std::string_view body);

}  // namespace scheduler
