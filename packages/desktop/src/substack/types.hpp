#pragma once
// One published note's figures, as the statistics fetch delivers them and the statistics cache keeps them.
// Header-only so both the cache (queue) and the fetch (substack) can use it without a link dependency.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "support/json.hpp"

namespace substack {

struct NoteStats {
  std::int64_t id = 0;
  std::string body;
  std::string date;
  std::int64_t likes = 0;
  std::int64_t restacks = 0;
  std::int64_t comments = 0;

  bool operator==(const NoteStats &) const = default;
};

// Keys in field order: the page and the cache file both rely on it.
inline nlohmann::ordered_json to_json(const NoteStats &s) {
  nlohmann::ordered_json j;
  j["id"] = s.id;
  j["body"] = s.body;
  j["date"] = s.date;
  j["likes"] = s.likes;
  j["restacks"] = s.restacks;
  j["comments"] = s.comments;
  return j;
}

// Strict reader: an object holding all six keys (others ignored), or an array of exactly the six values in
// field order. Duplicate keys cannot be seen here (the JSON tree has already merged them); the cache reader
// detects them while parsing.
inline std::expected<NoteStats, std::string> note_stats_from_json(const nlohmann::json &j) {
  static constexpr const char *fields[] = {"id", "body", "date", "likes", "restacks", "comments"};
  const nlohmann::json *values[6] = {};
  if (j.is_object()) {
    for (int i = 0; i < 6; ++i) {
      const auto it = j.find(fields[i]);
      if (it == j.end()) return std::unexpected(std::string("missing field `") + fields[i] + "`");
      values[i] = &*it;
    }
  } else if (j.is_array()) {
    if (j.size() != 6) {
      return std::unexpected("invalid length " + std::to_string(j.size()) +
                             ", expected struct NoteStats with 6 elements");
    }
    for (int i = 0; i < 6; ++i) values[i] = &j[static_cast<std::size_t>(i)];
  } else {
    return std::unexpected(std::string("invalid type: ") + j.type_name() + ", expected struct NoteStats");
  }

  NoteStats s;
  std::int64_t *ints[6] = {&s.id, nullptr, nullptr, &s.likes, &s.restacks, &s.comments};
  std::string *texts[6] = {nullptr, &s.body, &s.date, nullptr, nullptr, nullptr};
  for (int i = 0; i < 6; ++i) {
    if (ints[i] != nullptr) {
      if (!support::read_i64(*values[i], *ints[i])) {
        return std::unexpected(support::type_message(fields[i], "a 64-bit integer"));
      }
    } else {
      if (!values[i]->is_string()) return std::unexpected(support::type_message(fields[i], "a string"));
      *texts[i] = values[i]->get<std::string>();
    }
  }
  return s;
}

}  // namespace substack
