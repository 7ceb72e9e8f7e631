#pragma once
// The queue commands of the desktop program: note forwarders to the store, media files named by notes
// (Base64 for the pages, raw bytes for the image upload) and the statistics cache stats.json.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenlark_core/note.hpp"
#include "substack/types.hpp"

namespace queue {

struct MediaResult {
  std::string data;  // standard Base64, padded, no line breaks
  std::string mimeType;

  bool operator==(const MediaResult &) const = default;
};

struct MediaResultRaw {
  std::vector<unsigned char> bytes;
  std::string mime;

  bool operator==(const MediaResultRaw &) const = default;
};

struct StatsCache {
  std::string fetchedAt;
  std::int64_t userId = 0;
  std::vector<substack::NoteStats> notes;

  bool operator==(const StatsCache &) const = default;
};

// JSON forms, keys in field order.
nlohmann::ordered_json to_json(const MediaResult &media);
nlohmann::ordered_json to_json(const StatsCache &cache);
// Reads a cache from an already parsed value (as the command table receives it): an object with
// "fetchedAt", "userId" and "notes", other keys ignored.
std::expected<StatsCache, std::string> stats_cache_from_json(const nlohmann::json &value);
// Reads a cache from JSON text: as above, and a key repeated in the cache object or in one of its notes
// is an error ("duplicate field `userId`"). Nothing but white space may follow the value.
std::expected<StatsCache, std::string> parse_stats_cache(std::string_view text);
// The file form: two-blank indentation, no final line break.
std::expected<std::string, std::string> render_stats_cache(const StatsCache &cache);

std::expected<std::optional<quenlark_core::NoteFile>, std::string> get_note(std::string_view id);
std::expected<void, std::string> archive_note(std::string_view id);
std::expected<void, std::string> set_note_status(std::string_view id, quenlark_core::NoteStatus status,
                                                 std::optional<std::string> error);

// Absolute paths unchanged, relative ones joined to the queue directory; not normalised.
std::filesystem::path resolve_media_path(std::string_view media_path);
// Given an already lower-cased extension without the dot.
std::string mime_for_ext(std::string_view ext);
// The lower-cased text after the last dot of the file name; empty when there is none.
std::string extension_of(const std::filesystem::path &path);
std::string base64_encode(std::span<const unsigned char> bytes);

std::expected<MediaResultRaw, std::string> get_media_raw(std::string_view media_path);
std::expected<MediaResult, std::string> get_media(std::string_view media_path);

std::filesystem::path stats_cache_path();
std::expected<std::optional<StatsCache>, std::string> get_cached_stats();
std::expected<void, std::string> save_stats_cache(const StatsCache &cache);

}  // namespace queue
