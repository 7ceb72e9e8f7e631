/*
 * Runs the note tools by turning loosely typed JSON arguments into calls on the quenlark_core
 * store and its results back into indented JSON text. A call enters through the name lookup,
 * reaches one handler, and leaves either through the shared renderer or as an error text passed on
 * from the store. Handlers keep no state between calls: each listing reads the queue afresh, and
 * adding a note reads it first to learn which times are taken. The catalogue sent to clients is
 * built separately from the dispatch table, so the two have to be kept in step by hand.
 */
#include "tools.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "quenlark_core/note.hpp"
#include "quenlark_core/scheduling.hpp"
#include "quenlark_core/store.hpp"
#include "quenlark_core/time.hpp"

namespace tools {
namespace {

using nlohmann::json;
using quenlark_core::NoteFile;
using Result = std::expected<std::string, std::string>;

// Counted in code points, not bytes, so a preview of multi-byte text can take up to 400 bytes.
constexpr std::size_t preview_length = 100;

// An argument of the wrong JSON type counts as absent, and so does every argument when the arguments are
// not an object at all.
const json *argument(const json &arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(name);
  // The pointer refers into the caller's `arguments` and is good only as long as that value lives
  // unchanged.
  return it == arguments.end() ? nullptr : &*it;
}

// An empty string is still a present argument: {"content": ""} passes the required check in
// add_note, while {"content": 5} is reported as missing.
std::optional<std::string> string_argument(const json &arguments, std::string_view name) {
  const json *value = argument(arguments, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The first `count` code points of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only lead bytes reach the counter; the
    // cut falls on the lead byte after the last wanted character and never splits one. With count
    // 2, "aéb" has lead bytes at 0, 1 and 3; at 3 `seen` is already 2, and the first three bytes
    // are returned.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count)
      return std::string(text.substr(0, i));
  }
  return std::string(text);
}

// By the stored text, not the instant: this is the order the assistant sees, and two notes written with
// different offsets sort by their digits.
void sort_by_scheduled_text(std::vector<NoteFile> &notes) {
  // Stable, so notes with equal text keep the order in which they were collected.
  std::ranges::stable_sort(notes, [](const NoteFile &a, const NoteFile &b) {
    return a.frontmatter.scheduledAt < b.frontmatter.scheduledAt;
  });
}

json summary_item(const NoteFile &note) {
  return {{"id", note.frontmatter.id},
          {"media_count", note.frontmatter.media.size()},
          {"preview", first_characters(note.content, preview_length)},
          {"scheduled_at", note.frontmatter.scheduledAt},
          {"status", quenlark_core::to_string(note.frontmatter.status)}};
}

json full_item(const NoteFile &note) {
  return {{"content", note.content},
          {"id", note.frontmatter.id},
          {"media", note.frontmatter.media},
          {"scheduled_at", note.frontmatter.scheduledAt},
          {"status", quenlark_core::to_string(note.frontmatter.status)}};
}

Result list_notes(const json &arguments) {
  const json *flag = argument(arguments, "include_archive");
  // Only a JSON true switches the archive on; the string "true" or the number 1 leaves it off.
  const bool include_archive = flag != nullptr && flag->is_boolean() && flag->get<bool>();

  auto notes = quenlark_core::list_notes();
  if (!notes) return std::unexpected(notes.error());
  if (include_archive) {
    auto archived = quenlark_core::list_archived_notes();
    // An unreadable archive fails the whole listing rather than giving the queue alone.
    if (!archived) return std::unexpected(archived.error());
    // Archived notes go after the queued ones, so on equal times the stable sort lists the queued
    // note first.
    std::ranges::move(*archived, std::back_inserter(*notes));
  }
  sort_by_scheduled_text(*notes);
  json items = json::array();
  for (const auto &note : *notes) items.push_back(summary_item(note));
  return render(items);
}

// Takes no arguments and never includes the archive.
Result show_notes(const json &) {
  auto notes = quenlark_core::list_notes();
  if (!notes) return std::unexpected(notes.error());
  sort_by_scheduled_text(*notes);
  json items = json::array();
  for (const auto &note : *notes) items.push_back(full_item(note));
  return render(items);
}

Result add_note(const json &arguments) {
  auto content = string_argument(arguments, "content");
  if (!content) return std::unexpected(std::string("Missing required parameter: content"));
  // An `at` or `when` of the wrong type arrives here as absent, so the call goes on as if it had
  // not been given.
  const auto at = string_argument(arguments, "at");
  const auto when = string_argument(arguments, "when");
  std::vector<std::string> media;
  if (const json *list = argument(arguments, "media"); list != nullptr && list->is_array()) {
    // Elements that are not strings are dropped without an error: ["a.png", 3] attaches one path.
    for (const auto &element : *list)
      if (element.is_string()) media.push_back(element.get<std::string>());
  }

  // A queue that cannot be read only means the slot search sees no other notes.
  std::vector<quenlark_core::Instant> existing;
  if (auto notes = quenlark_core::list_notes()) {
    for (const auto &note : *notes) {
      // A note whose stored time does not parse is left out of the taken times and does not stop
      // the add.
      if (auto when_queued = quenlark_core::scheduling::parse_existing_time(note.frontmatter.scheduledAt))
        existing.push_back(*when_queued);
    }
  }

  const auto now = quenlark_core::to_local(quenlark_core::clock_now());
  // The views point into `at` and `when`, which outlive the call below. The parameter must stay a
  // reference: taken by value, the string would be gone before its view is used.
  const auto view = [](const std::optional<std::string> &text) -> std::optional<std::string_view> {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  };
  auto time =
      quenlark_core::scheduling::resolve_schedule_time_with_existing(view(at), view(when), now, existing);
  if (!time) return std::unexpected(time.error());
  // Reached only once a time is settled, so a rejected time returns before this step and before
  // the write.
  if (auto dirs = quenlark_core::ensure_dirs(); !dirs) return std::unexpected(dirs.error());

  auto note = quenlark_core::add_note(quenlark_core::format_rfc3339(*time), *content, media);
  if (!note) return std::unexpected(note.error());
  // Answers with the time held in the returned note, not with the local `time`.
  return render(json{{"id", note->frontmatter.id}, {"scheduled_at", note->frontmatter.scheduledAt}});
}

Result remove_note(const json &arguments) {
  auto id = string_argument(arguments, "id");
  if (!id) return std::unexpected(std::string("Missing required parameter: id"));
  auto outcome = quenlark_core::remove_note(*id);
  if (!outcome) return std::unexpected(outcome.error());
  return render(json{{"cancelling", outcome->cancelling}, {"removed", outcome->removed}});
}

Result retry_note(const json &arguments) {
  auto id = string_argument(arguments, "id");
  if (!id) return std::unexpected(std::string("Missing required parameter: id"));
  // The nullopt passes no text along with the new status. Success carries nothing to report, so
  // the reply repeats the requested id and the fixed word "pending".
  if (auto done = quenlark_core::set_note_status(*id, quenlark_core::NoteStatus::pending, std::nullopt);
      !done)
    return std::unexpected(done.error());
  return render(json{{"id", *id}, {"status", "pending"}});
}

using Tool = Result (*)(const json &arguments);

// The names a call can reach. Each needs a matching description in list(): an entry only here
// works but is not advertised, and one only there is answered with "Unknown tool".
constexpr std::array<std::pair<std::string_view, Tool>, 5> catalogue_tools{{
    {"list_notes", &list_notes},
    {"show_notes", &show_notes},
    {"add_note", &add_note},
    {"remove_note", &remove_note},
    {"retry_note", &retry_note},
}};

// Three bools in a row are easily swapped: remove_note passes (false, true, true), meaning it
// writes, destroys, and may be repeated.
json annotations(bool read_only, bool destructive, bool idempotent) {
  return {{"readOnlyHint", read_only}, {"destructiveHint", destructive}, {"idempotentHint", idempotent}};
}

json property(std::string_view type, std::string_view description) {
  return {{"type", type}, {"description", description}};
}

json description(std::string_view name, std::string_view text, json hints, json properties,
                 std::vector<std::string> required = {}) {
  json schema{{"type", "object"}, {"properties", std::move(properties)}};
  // With nothing required the key is left out altogether instead of being sent as an empty array.
  if (!required.empty()) schema["required"] = std::move(required);
  return {{"name", name},
          {"description", text},
          {"annotations", std::move(hints)},
          {"inputSchema", std::move(schema)}};
}

}  // namespace

json list() {
  json media = property("array", "Optional file paths for media attachments");
  // Built apart from the other properties because an array also states its element type; add_note
  // keeps only string elements to match.
  media["items"] = {{"type", "string"}};
  return json::array({
      description(
          "list_notes",
          "List all notes currently in the queue, including their ID, status, scheduled time, and content "
          "preview.",
          annotations(true, false, true),
          {{"include_archive", property("boolean", "Include archived notes (default false)")}}),
      description("show_notes", "Show the full content of all scheduled notes, sorted by scheduled time.",
                  annotations(true, false, true), json::object()),
      description(
          "add_note",
          "Add a note to the posting queue with an optional schedule time or time hint (morning, afternoon, "
          "evening, tomorrow, now).",
          annotations(false, false, false),
          {{"content", property("string", "The text content of the note")},
           {"at", property("string", "ISO 8601 datetime (e.g. 2026-04-06T09:00:00)")},
           {"when", property("string", "Time hint: morning | afternoon | evening | tomorrow | now")},
           {"media", std::move(media)}},
          {"content"}),
      description(
          "remove_note",
          "Remove a note from the queue permanently. If the note is already scheduled on Substack, it will "
          "be cancelled there too.",
          annotations(false, true, true), {{"id", property("string", "The note ID to remove")}}, {"id"}),
      description("retry_note",
                  "Reset a failed note back to pending so it will be retried on the next scheduler run.",
                  annotations(false, false, true), {{"id", property("string", "The note ID to retry")}},
                  {"id"}),
  });
}

std::expected<std::string, std::string> call(std::string_view name, const json &arguments) {
  // The server passes an empty name when the request has none or has one that is not a string, so
  // those cases get this text too.
  if (name.empty()) return std::unexpected(std::string("No tool name provided"));
  const auto *tool =
      std::ranges::find_if(catalogue_tools, [&](const auto &entry) { return entry.first == name; });
  if (tool == catalogue_tools.end()) return std::unexpected("Unknown tool: " + std::string(name));
  try {
    return tool->second(arguments);
  } catch (const std::exception &e) {
    // Only allocation failures can get here; the assistant still gets an answer instead of a dead server.
    return std::unexpected(std::string(e.what()));
  }
}

std::string render(const json &value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

}  // namespace tools
