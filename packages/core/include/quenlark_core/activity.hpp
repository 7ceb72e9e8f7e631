#pragma once
// The activity log: activity.json in the data directory, newest first, at most 20 entries.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quenlark_core {

inline constexpr std::size_t activity_log_limit = 20;

std::expected<std::vector<std::string>, std::string> get_activity_log();
std::expected<void, std::string> add_activity(std::string_view message);
std::expected<void, std::string> clear_activity_log();

// The file text of a log: "[" / two-blank indented strings / "]" without a final line feed; "[]" when empty.
std::string render_activity_log(const std::vector<std::string> &entries);

}  // namespace quenlark_core
