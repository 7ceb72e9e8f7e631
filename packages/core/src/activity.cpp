/*
 * Keeps a list of time-stamped messages, newest first, as a JSON array of strings in one file
 * under the data directory. Adding an entry reads the whole list, puts the new line in front, cuts
 * the tail and replaces the file. Reading reports a damaged log as an error, while adding falls
 * back to an empty list. Nothing is cached, so the file is the only state between calls.
 */
#include "quenlark_core/activity.hpp"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "quenlark_core/store.hpp"
#include "quenlark_core/time.hpp"

namespace quenlark_core {
namespace {

std::filesystem::path activity_path() { return base_dir() / "activity.json"; }

// Throws nlohmann::json::exception when an entry is not valid UTF-8 and `handler` is strict.
std::string render(const std::vector<std::string> &entries, nlohmann::json::error_handler_t handler) {
  // Without this case the loop below would leave "[", a line break and "]" for an empty list.
  if (entries.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += "  ";
    // dump escapes quotes and line breaks, so an entry stays on one line; non-ASCII text is
    // written as it is.
    out += nlohmann::json(entries[i]).dump(-1, ' ', false, handler);
    out += i + 1 < entries.size() ? ",\n" : "\n";
  }
  out += "]";
  return out;
}

std::string local_hour_minute() {
  const LocalNanos reading = local_reading(clock_now());
  // Time since local midnight: 09:05:59 gives 545 whole minutes, printed as "09:05".
  const auto time_of_day = reading - date::floor<date::days>(reading);
  const auto minutes =
      static_cast<unsigned>(std::chrono::duration_cast<std::chrono::minutes>(time_of_day).count());
  std::array<char, 16> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%02u:%02u", minutes / 60, minutes % 60);
  return buffer.data();
}

}  // namespace

std::string render_activity_log(const std::vector<std::string> &entries) {
  return render(entries, nlohmann::json::error_handler_t::replace);
}

std::expected<std::vector<std::string>, std::string> get_activity_log() {
  const auto path = activity_path();
  struct stat st {};
  // Any stat failure, not just a missing file, reads as an empty log.
  if (::stat(path.c_str(), &st) != 0) return std::vector<std::string>{};
  auto text = read_text_file(path);
  if (!text) return std::unexpected("Failed to read activity log: " + text.error());
  try {
    // Valid JSON of another shape, such as an array holding a number, throws here too and is
    // reported as a parse failure.
    return nlohmann::json::parse(*text).get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception &e) {
    return std::unexpected(std::string("Failed to parse activity log: ") + e.what());
  }
}

std::expected<void, std::string> add_activity(std::string_view message) {
  // A damaged log is not worth keeping the new entry from being recorded: it starts over.
  std::vector<std::string> entries = get_activity_log().value_or(std::vector<std::string>{});
  std::string entry = local_hour_minute();
  entry += " \u2014 ";
  entry += message;
  entries.insert(entries.begin(), std::move(entry));
  // The newest entry is in front, so the cut drops the oldest.
  if (entries.size() > activity_log_limit) entries.resize(activity_log_limit);

  std::string text;
  try {
    // Strict rendering comes before the write, so a message with invalid UTF-8 fails with the file
    // unchanged.
    text = render(entries, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception &e) {
    return std::unexpected(std::string("Failed to serialize activity log: ") + e.what());
  }
  if (auto written = write_file_atomic(activity_path(), text); !written)
    return std::unexpected("Failed to write activity log: " + written.error());
  return {};
}

std::expected<void, std::string> clear_activity_log() {
  // Rendering an empty log cannot fail, so "Failed to serialize: " never arises here.
  if (auto written = write_file_atomic(activity_path(), render_activity_log({})); !written)
    return std::unexpected("Failed to write activity log: " + written.error());
  return {};
}

}  // namespace quenlark_core
