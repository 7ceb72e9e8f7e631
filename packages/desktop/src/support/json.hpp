#pragma once
// JSON field readers shared by the modules, and the duplicate-key check that the parsed tree can no longer
// make (it keeps one value per key).

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// A JSON integer that fits a signed 64-bit integer; floats (even 2.0) do not count.
bool read_i64(const nlohmann::json &v, std::int64_t &out);

// "invalid type for field `<field>`: expected <expected>".
std::string type_message(std::string_view field, std::string_view expected);

// The parser callback that records keys repeated inside the objects `watched` selects. An object's path
// lists the keys from the root down to it, "[]" standing for any element of an array: the root object is
// {}, each note of a cache's list is {"notes", "[]"}.
class DuplicateKeys {
 public:
  using Path = std::vector<std::string>;
  explicit DuplicateKeys(std::function<bool(const Path &)> watched);

  bool operator()(int depth, nlohmann::json::parse_event_t event, nlohmann::json &parsed);
  // Every repeated key, in the order of its second occurrence.
  const std::vector<std::string> &duplicates() const { return duplicates_; }

 private:
  struct Frame {
    bool is_object = false;
    bool watched = false;
    std::string last_key;
    std::vector<std::string> keys;
  };
  std::function<bool(const Path &)> watched_;
  Path path_;
  std::vector<Frame> stack_;
  std::vector<std::string> duplicates_;
};

}  // namespace support
