/*
 * Converts notes between their stored text, a YAML header between two --- lines with a body below,
 * and NoteFile values, and renders them as JSON. parse_note cuts the text apart and passes the
 * header to yaml_frontmatter::read; write_note goes the other way through yaml_frontmatter::emit.
 * One table of status words serves both directions of the status conversion and the message for an
 * unknown word. Failures travel back as text in std::expected.
 */
#include "quenlark_core/note.hpp"

#include <array>

#include "yaml_frontmatter.hpp"

namespace quenlark_core {
namespace {

// The position of a word is the numeric value of its NoteStatus: to_string casts the enum to an
// index and status_from_string casts the index back. Reordering either side alone would silently
// relabel stored notes.
constexpr std::array<std::string_view, 7> kStatusTexts = {"pending", "scheduling", "scheduled", "posting",
                                                          "posted",  "failed",     "cancelling"};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// UTF-8 encodings of the White_Space characters beyond ASCII.
constexpr std::array<std::string_view, 19> kWideWhitespace = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool is_ascii_whitespace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space character at the front (or back) of the text, 0 when there is none.
std::size_t leading_whitespace_length(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_whitespace(text.front())) return 1;
  for (auto w : kWideWhitespace)
    if (text.starts_with(w)) return w.size();
  return 0;
}

// Matching at the back cannot cut into another character of valid UTF-8, because each table entry
// begins with a lead byte.
std::size_t trailing_whitespace_length(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_whitespace(text.back())) return 1;
  for (auto w : kWideWhitespace)
    if (text.ends_with(w)) return w.size();
  return 0;
}

// What a JSON value is, in the words of the "invalid type" messages.
std::string describe_json(const nlohmann::json &value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    // Strings end up here too, but status_from_json describes a value only after ruling those out.
    default:
      return "value";
  }
}

}  // namespace

std::string_view to_string(NoteStatus status) { return kStatusTexts[static_cast<std::size_t>(status)]; }

std::optional<NoteStatus> status_from_string(std::string_view text) {
  for (std::size_t i = 0; i < kStatusTexts.size(); ++i)
    if (kStatusTexts[i] == text) return static_cast<NoteStatus>(i);
  return std::nullopt;
}

std::string unknown_status_message(std::string_view text) {
  std::string message = "unknown variant `";
  message.append(text).append("`, expected one of ");
  for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
    if (i) message += ", ";
    message.append("`").append(kStatusTexts[i]).append("`");
  }
  return message;
}

std::string trim_unicode_whitespace(std::string_view text) {
  while (const auto n = leading_whitespace_length(text)) text.remove_prefix(n);
  while (const auto n = trailing_whitespace_length(text)) text.remove_suffix(n);
  return std::string(text);
}

// For "---\nid: 1\n---\nHi" the closing match is at 9, so the YAML is the 7 bytes "\nid: 1\n" from
// offset 3, and the body is what follows offset 13, trimmed to "Hi". The first later line that
// begins with --- ends the header; further ones stay in the body.
std::expected<NoteFile, std::string> parse_note(std::string_view text, std::string_view path) {
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  if (!text.starts_with("---")) return std::unexpected("Missing frontmatter delimiter");
  const auto close = text.find("\n---", 3);
  if (close == std::string_view::npos) return std::unexpected("Missing closing frontmatter delimiter");

  // The line feed that starts the closing line also ends the last YAML line; without it a block scalar as
  // the last value would lose its final line break on every read.
  auto frontmatter = yaml_frontmatter::read(text.substr(3, close + 1 - 3));
  if (!frontmatter) return std::unexpected("YAML parse error: " + frontmatter.error());

  NoteFile note;
  note.frontmatter = std::move(*frontmatter);
  note.content = trim_unicode_whitespace(text.substr(close + 4));
  note.filePath = std::string(path);
  return note;
}

// The blank line and the final line feed added here are trimmed off again by parse_note, so
// repeated reads and writes do not make the file grow.
std::expected<std::string, std::string> write_note(const NoteFile &note) {
  auto yaml = yaml_frontmatter::emit(note.frontmatter);
  if (!yaml) return std::unexpected("YAML serialize error: " + yaml.error());
  std::string out;
  // The fixed parts take 4 + 5 + 1 = 10 bytes, so 12 spare bytes avoid a second allocation.
  out.reserve(yaml->size() + note.content.size() + 12);
  out += "---\n";
  // The closing dashes get a line of their own only if the emitted YAML ends in a line feed, which
  // parse_note needs to find them.
  out += *yaml;
  out += "---\n\n";
  out += note.content;
  out += '\n';
  return out;
}

nlohmann::ordered_json to_json(const NoteFrontmatter &fm) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = fm.id;
  j["scheduledAt"] = fm.scheduledAt;
  j["status"] = std::string(to_string(fm.status));
  j["media"] = fm.media;
  j["createdAt"] = fm.createdAt;
  // Unset optional fields are left out of the object rather than written as null.
  if (fm.postedAt) j["postedAt"] = *fm.postedAt;
  if (fm.error) j["error"] = *fm.error;
  if (fm.substackId) j["substackId"] = *fm.substackId;
  if (fm.contentHash) j["contentHash"] = *fm.contentHash;
  return j;
}

nlohmann::ordered_json to_json(const NoteFile &note) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["frontmatter"] = to_json(note.frontmatter);
  j["content"] = note.content;
  j["filePath"] = note.filePath;
  return j;
}

std::expected<NoteStatus, std::string> status_from_json(const nlohmann::json &value) {
  if (!value.is_string())
    return std::unexpected("invalid type: " + describe_json(value) + ", expected a string");
  // Borrowing the string by reference would throw on another JSON type, so the is_string test has
  // to come first.
  const auto &text = value.get_ref<const std::string &>();
  if (auto status = status_from_string(text)) return *status;
  return std::unexpected(unknown_status_message(text));
}

}  // namespace quenlark_core
