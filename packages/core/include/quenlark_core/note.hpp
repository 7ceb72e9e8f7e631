#pragma once
// Note file format: the note types, the reader and writer of the file text, the content fingerprint
// and the JSON forms handed to the desktop pages. Everything here is pure.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlark_core {

// Declared order is the numeric order: the tray badge counts the first three states.
enum class NoteStatus : std::uint8_t { pending, scheduling, scheduled, posting, posted, failed, cancelling };

std::string_view to_string(NoteStatus status);
// Exact, case-sensitive match against the seven text forms.
std::optional<NoteStatus> status_from_string(std::string_view text);
// The message used when a text is none of the seven forms:
// "unknown variant `x`, expected one of `pending`, ..., `cancelling`".
std::string unknown_status_message(std::string_view text);

struct NoteFrontmatter {
  std::string id;
  std::string scheduledAt;
  NoteStatus status = NoteStatus::pending;
  std::vector<std::string> media;
  std::string createdAt;
  std::optional<std::string> postedAt;
  std::optional<std::string> error;
  std::optional<std::int64_t> substackId;
  std::optional<std::string> contentHash;

  bool operator==(const NoteFrontmatter &) const = default;
};

struct NoteFile {
  NoteFrontmatter frontmatter;
  std::string content;   // the Markdown body, trimmed of Unicode white space at both ends
  std::string filePath;  // as text; invalid UTF-8 replaced by U+FFFD

  bool operator==(const NoteFile &) const = default;
};

std::expected<NoteFile, std::string> parse_note(std::string_view text, std::string_view path);
std::expected<std::string, std::string> write_note(const NoteFile &note);
// 16 lowercase hex digits: the first 8 bytes of SHA-256(body "|" scheduledAt).
std::string compute_content_hash(std::string_view body, std::string_view scheduled_at);

// Trims Unicode White_Space characters at both ends of UTF-8 text.
std::string trim_unicode_whitespace(std::string_view text);

// JSON forms toward the pages, keys in declared field order; absent optional keys are left out.
nlohmann::ordered_json to_json(const NoteFrontmatter &frontmatter);
nlohmann::ordered_json to_json(const NoteFile &note);
// Reads a status argument: must be a JSON string equal to one of the seven forms.
std::expected<NoteStatus, std::string> status_from_json(const nlohmann::json &value);

}  // namespace quenlark_core
