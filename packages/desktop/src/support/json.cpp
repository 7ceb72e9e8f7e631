/*
 * Reads strict 64-bit integers from JSON values, words type errors, and finds repeated keys while
 * a text is being parsed. DuplicateKeys follows the parser's events with a stack of open objects
 * and arrays.
 */
#include "support/json.hpp"

#include <algorithm>
#include <climits>

namespace support {

// The parser stores non-negative integers as unsigned, hence the second branch;
// 9223372036854775808 is one too large and is refused. On failure `out` keeps its old value.
bool read_i64(const nlohmann::json &v, std::int64_t &out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

std::string type_message(std::string_view field, std::string_view expected) {
  return "invalid type for field `" + std::string(field) + "`: expected " + std::string(expected);
}

DuplicateKeys::DuplicateKeys(std::function<bool(const Path &)> watched) : watched_(std::move(watched)) {}

bool DuplicateKeys::operator()(int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json &parsed) {
  using E = nlohmann::json::parse_event_t;
  switch (event) {
    case E::object_start:
    case E::array_start: {
      // The path of the new value: the key it stands under, or "[]" inside an array.
      if (!stack_.empty()) path_.push_back(stack_.back().is_object ? stack_.back().last_key : "[]");
      Frame f;
      f.is_object = event == E::object_start;
      f.watched = f.is_object && watched_(path_);
      stack_.push_back(std::move(f));
      break;
    }
    case E::object_end:
    case E::array_end:
      if (!stack_.empty()) stack_.pop_back();
      if (!path_.empty()) path_.pop_back();
      break;
    case E::key:
      if (!stack_.empty() && parsed.is_string()) {
        Frame &f = stack_.back();
        f.last_key = parsed.get<std::string>();
        if (f.watched) {
          if (std::ranges::find(f.keys, f.last_key) != f.keys.end()) {
            // A key that occurs three times is recorded twice.
            duplicates_.push_back(f.last_key);
          } else {
            f.keys.push_back(f.last_key);
          }
        }
      }
      break;
    case E::value:
      break;
  }
  // True keeps the value, so the check never changes the parsed tree.
  return true;
}

}  // namespace support
