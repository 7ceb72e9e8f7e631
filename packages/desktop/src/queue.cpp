/*
 * Passes note requests on to the store, turns media files into raw bytes or Base64, and loads and
 * saves the statistics cache. Both media calls share one size-capped read, so they resolve paths
 * and word failures alike. The cache is loaded in stages: the file's text, a parse that watches
 * for repeated keys, then field checks that also serve values parsed elsewhere. Failures come back
 * as text, with context added by the outer calls, and no state is kept from one call to the next.
 */
#include "queue.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <functional>

#include "quenlark_core/store.hpp"
#include "support/file.hpp"
#include "support/json.hpp"

namespace queue {

namespace {

// Notes name their media freely, and an assistant writes those names: a device, a FIFO or a huge file must
// fail the one note, not hang or exhaust the program. Substack takes no image near this size.
constexpr std::size_t MEDIA_MAX_BYTES = std::size_t{64} << 20;
// Statistics of tens of thousands of notes fit many times over.
constexpr std::size_t STATS_CACHE_MAX_BYTES = std::size_t{32} << 20;

}  // namespace

nlohmann::ordered_json to_json(const MediaResult &media) {
  nlohmann::ordered_json j;
  j["data"] = media.data;
  j["mimeType"] = media.mimeType;
  return j;
}

nlohmann::ordered_json to_json(const StatsCache &cache) {
  nlohmann::ordered_json j;
  j["fetchedAt"] = cache.fetchedAt;
  j["userId"] = cache.userId;
  // Set to an array before the loop: without it a cache with no notes would have no "notes" key,
  // and reading it back would fail with a missing field.
  j["notes"] = nlohmann::ordered_json::array();
  for (const auto &n : cache.notes) j["notes"].push_back(substack::to_json(n));
  return j;
}

std::expected<StatsCache, std::string> stats_cache_from_json(const nlohmann::json &value) {
  if (!value.is_object()) {
    return std::unexpected(std::string("invalid type: ") + value.type_name() +
                           ", expected struct StatsCache");
  }
  static constexpr const char *fields[] = {"fetchedAt", "userId", "notes"};
  // All three keys are checked before any is read, because at() throws on a missing key. A key
  // holding null passes here and is left to the type checks.
  for (const char *f : fields) {
    if (!value.contains(f)) return std::unexpected(std::string("missing field `") + f + "`");
  }
  StatsCache cache;
  const auto &fetched = value.at("fetchedAt");
  if (!fetched.is_string()) return std::unexpected(support::type_message("fetchedAt", "a string"));
  cache.fetchedAt = fetched.get<std::string>();
  if (!support::read_i64(value.at("userId"), cache.userId)) {
    return std::unexpected(support::type_message("userId", "a 64-bit integer"));
  }
  const auto &notes = value.at("notes");
  if (!notes.is_array()) return std::unexpected(support::type_message("notes", "a list"));
  cache.notes.reserve(notes.size());
  // One bad note fails the whole cache; no partly filled result is returned.
  for (const auto &n : notes) {
    auto stats = substack::note_stats_from_json(n);
    if (!stats) return std::unexpected(stats.error());
    cache.notes.push_back(std::move(*stats));
  }
  return cache;
}

std::expected<StatsCache, std::string> parse_stats_cache(std::string_view text) {
  // The cache object and each note of its list; the finished tree would keep only one value per key.
  support::DuplicateKeys watch([](const support::DuplicateKeys::Path &path) {
    return path.empty() || path == support::DuplicateKeys::Path{"notes", "[]"};
  });
  nlohmann::json value;
  try {
    // The parser takes its callback by value. Without std::ref it would work on a copy, and
    // `watch` would have no duplicates to show after the parse.
    value = nlohmann::json::parse(text, std::ref(watch));
  } catch (const nlohmann::json::exception &e) {
    return std::unexpected(std::string(e.what()));
  }
  // A repeated key does not make the parse itself fail, so it is looked for here, ahead of the
  // field checks. Only the first one found is named.
  if (!watch.duplicates().empty()) {
    return std::unexpected("duplicate field `" + watch.duplicates().front() + "`");
  }
  return stats_cache_from_json(value);
}

std::expected<std::string, std::string> render_stats_cache(const StatsCache &cache) {
  // dump() throws when a string is not valid UTF-8; the catch turns that into an ordinary error
  // for the caller.
  try {
    return to_json(cache).dump(2);
  } catch (const nlohmann::json::exception &e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::optional<quenlark_core::NoteFile>, std::string> get_note(std::string_view id) {
  return quenlark_core::get_note(id);
}

// The store's success value is dropped, so callers learn only that the call worked.
std::expected<void, std::string> archive_note(std::string_view id) {
  auto moved = quenlark_core::archive_note(id);
  if (!moved) return std::unexpected(moved.error());
  return {};
}

std::expected<void, std::string> set_note_status(std::string_view id, quenlark_core::NoteStatus status,
                                                 std::optional<std::string> error) {
  return quenlark_core::set_note_status(id, status, std::move(error));
}

std::filesystem::path resolve_media_path(std::string_view media_path) {
  std::filesystem::path p{std::string(media_path)};
  if (p.is_absolute()) return p;
  return quenlark_core::queue_dir() / p;
}

// The match is case-sensitive, so "PNG" would get the generic type; extension_of lower-cases for
// this reason. An empty extension gets the generic type too.
std::string mime_for_ext(std::string_view ext) {
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return "application/octet-stream";
}

std::string extension_of(const std::filesystem::path &path) {
  // std::filesystem already treats ".hidden" as having no extension, like a name without a dot.
  std::string ext = path.extension().string();
  if (ext.empty()) return {};
  // The extension arrives with its dot: "photo.JPG" gives ".JPG", then "JPG" here and "jpg" below.
  // A name ending in a dot gives just ".", hence an empty result.
  ext.erase(0, 1);
  if (!support::is_valid_utf8(ext)) return {};
  // Only ASCII letters matter for the table, so ASCII lower-casing is enough.
  for (char &c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

std::string base64_encode(std::span<const unsigned char> bytes) {
  std::string out;
  if (bytes.empty()) return out;
  // EVP_EncodeBlock works on int lengths; encode in chunks whose size is a multiple of 3.
  constexpr std::size_t chunk = std::size_t{3} * 1024 * 1024;
  // Four characters for every three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  // The extra byte holds the NUL that EVP_EncodeBlock writes after its output; the count it
  // returns leaves that NUL out.
  std::vector<unsigned char> buf(chunk / 3 * 4 + 1);
  // Only the last chunk can end in "=" padding, since the others are whole groups of three bytes.
  // That is why the encoded pieces can simply be joined.
  for (std::size_t off = 0; off < bytes.size(); off += chunk) {
    const std::size_t n = std::min(chunk, bytes.size() - off);
    const int written = EVP_EncodeBlock(buf.data(), bytes.data() + off, static_cast<int>(n));
    out.append(reinterpret_cast<const char *>(buf.data()), static_cast<std::size_t>(written));
  }
  return out;
}

namespace {

struct MediaFile {
  std::string content;
  std::string mime;
};

// The one place where media is read for both result forms. The error names the resolved path, so a
// relative name shows where it was looked for.
std::expected<MediaFile, std::string> read_media(std::string_view media_path) {
  const auto resolved = resolve_media_path(media_path);
  auto content = quenlark_core::read_file_bytes(resolved, MEDIA_MAX_BYTES);
  if (!content) {
    return std::unexpected("Failed to read media " + quenlark_core::path_to_text(resolved) + ": " +
                           content.error());
  }
  // The type comes from the file name alone; the content is not examined.
  return MediaFile{std::move(*content), mime_for_ext(extension_of(resolved))};
}

}  // namespace

std::expected<MediaResultRaw, std::string> get_media_raw(std::string_view media_path) {
  auto file = read_media(media_path);
  if (!file) return std::unexpected(std::move(file.error()));
  MediaResultRaw raw;
  // A string cannot hand its buffer to a vector, so the bytes are copied and exist twice until
  // `file` goes away.
  raw.bytes.assign(file->content.begin(), file->content.end());
  raw.mime = std::move(file->mime);
  return raw;
}

std::expected<MediaResult, std::string> get_media(std::string_view media_path) {
  auto file = read_media(media_path);
  if (!file) return std::unexpected(std::move(file.error()));
  const auto *data = reinterpret_cast<const unsigned char *>(file->content.data());
  // Base64 adds a third: a file near the 64 MiB cap becomes about 85 MiB of text, held alongside
  // the file's own bytes while encoding.
  return MediaResult{.data = base64_encode({data, file->content.size()}), .mimeType = std::move(file->mime)};
}

std::filesystem::path stats_cache_path() { return quenlark_core::base_dir() / "stats.json"; }

std::expected<std::optional<StatsCache>, std::string> get_cached_stats() {
  const auto path = stats_cache_path();
  struct stat st {};
  // Any failure of stat counts as "no cache" and gives an empty optional, not an error. Once stat
  // succeeds, a file that cannot be read or parsed is an error.
  if (::stat(path.c_str(), &st) != 0) return std::optional<StatsCache>{};
  auto text = quenlark_core::read_text_file(path, STATS_CACHE_MAX_BYTES);
  if (!text) return std::unexpected("Failed to read stats cache: " + text.error());
  auto cache = parse_stats_cache(*text);
  if (!cache) return std::unexpected("Failed to parse stats cache: " + cache.error());
  return std::optional<StatsCache>{std::move(*cache)};
}

std::expected<void, std::string> save_stats_cache(const StatsCache &cache) {
  const auto path = stats_cache_path();
  // Rendered in full before the write begins, so a cache that cannot be serialized leaves the
  // existing file untouched.
  auto text = render_stats_cache(cache);
  if (!text) return std::unexpected("Failed to serialize stats: " + text.error());
  auto written = quenlark_core::write_file_atomic(path, *text);
  if (!written) return std::unexpected("Failed to write stats cache: " + written.error());
  return {};
}

}  // namespace queue
