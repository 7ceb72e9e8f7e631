/*
 * Picks out of a drafts listing the one that matches a sent note, by trigger instant and by words.
 * The sent document is flattened by a recursive walk, then goes through the same note_preview as
 * each listed body, so both sides are compared in one form. The overload for a note rebuilds
 * document and trigger time from it and hands them to the other. No request is sent and no state
 * kept here: the caller brings the listing and the taken ids.
 */
#include "scheduler/made_draft.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "quenlark_core/time.hpp"
#include "scheduler/markdown.hpp"
#include "scheduler/rules.hpp"
#include "substack/bridge.hpp"
#include "substack/upload.hpp"

namespace scheduler {

namespace {

constexpr auto ALL_WORDS = std::numeric_limits<std::size_t>::max();

// The document's text as Substack lists it: the text nodes of a block run together (a word may span two,
// "bold**er**"), line breaks and blocks part words.
void collect_text(const nlohmann::json &node, std::string &out) {
  if (!node.is_object()) return;
  const std::string type = node.value("type", "");
  if (type == "text") {
    if (const auto text = node.find("text"); text != node.end() && text->is_string())
      out += text->get_ref<const std::string &>();
    return;
  }
  if (type == "hard_break") {
    out += '\n';
    return;
  }
  const auto content = node.find("content");
  if (content == node.end() || !content->is_array()) return;
  const bool inline_only = std::ranges::all_of(*content, [](const nlohmann::json &child) {
    return child.is_object() &&
           (child.value("type", "") == "text" || child.value("type", "") == "hard_break");
  });
  for (const auto &child : *content) {
    collect_text(child, out);
    // Paragraphs "one" and "two" give "one two " instead of "onetwo"; the spare blank at the end
    // does not count as a word.
    if (!inline_only) out += ' ';
  }
}

std::optional<quenlark_core::SysNanos> trigger_millis(std::string_view text) {
  const auto instant = quenlark_core::parse_rfc3339(text);
  if (!instant) return std::nullopt;
  return std::chrono::floor<std::chrono::milliseconds>(instant->utc);
}

}  // namespace

bool draft_may_exist(std::string_view error) {
  // The time-out must match whole, the others only by their beginning, as details follow.
  // Rewording one of these messages where it is made breaks the match.
  return error == substack::TIMEOUT_ERROR || error.starts_with(substack::UPLOAD_TIMEOUT_PREFIX) ||
         error.starts_with("Parse draft response: ") || error.starts_with("No id in draft response: ");
}

std::string document_words(const nlohmann::json &document) {
  std::string text;
  collect_text(document, text);
  return note_preview(text, ALL_WORDS);
}

std::optional<std::int64_t> find_made_draft(const std::vector<substack::SubstackDraft> &drafts,
                                            const nlohmann::json &document, std::string_view trigger_at,
                                            const std::set<std::int64_t> &taken) {
  const auto sent_at = trigger_millis(trigger_at);
  // Two empty optionals compare equal, so without this return an unreadable sent time would match
  // a draft whose own time is unreadable.
  if (!sent_at) return std::nullopt;
  const std::string words = document_words(document);
  for (const auto &draft : drafts) {
    if (taken.contains(draft.id) || !draft.trigger_at) continue;
    if (trigger_millis(*draft.trigger_at) != sent_at) continue;
    if (note_preview(draft.body, ALL_WORDS) == words) return draft.id;
  }
  return std::nullopt;
}

std::optional<std::int64_t> find_made_draft(const std::vector<substack::SubstackDraft> &drafts,
                                            const quenlark_core::NoteFile &note,
                                            const std::set<std::int64_t> &taken) {
  const auto trigger_at = to_utc_trigger_at(note.frontmatter.scheduledAt);
  if (!trigger_at) return std::nullopt;
  // The text is the note's present one: if its words were edited after the request, the draft is
  // not found.
  return find_made_draft(drafts, markdown_to_prosemirror(note.content), *trigger_at, taken);
}

}  // namespace scheduler
