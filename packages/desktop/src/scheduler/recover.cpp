#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <system_error>

#include "quenlark_core/activity.hpp"
#include "quenlark_core/note.hpp"
#include "quenlark_core/store.hpp"
#include "quenlark_core/time.hpp"
#include "scheduler/made_draft.hpp"
#include "scheduler/scheduler.hpp"
#include "substack/drafts.hpp"

namespace scheduler {

namespace {

namespace fs = std::filesystem;

std::string hex_id(std::uint32_t id) {
  std::array<char, 9> text{};
  std::snprintf(text.data(), text.size(), "%08x", static_cast<unsigned>(id));
  return text.data();
}

// The note file of a recovered draft. Written from this template rather than through the note writer: the
// trigger time and body go in exactly as Substack holds them.
std::string recovered_note_text(const std::string &id, const substack::SubstackDraft &draft,
                                const std::string &created_at) {
  std::string text = "---\n";
  text += "id: " + id + "\n";
  text += "scheduledAt: " + *draft.trigger_at + "\n";
  text += "status: scheduled\n";
  text += "media: []\n";
  text += "createdAt: " + created_at + "\n";
  text += "substackId: " + std::to_string(draft.id) + "\n";
  text += "contentHash: \"" + quenlark_core::compute_content_hash(draft.body, *draft.trigger_at) + "\"\n";
  text += "---\n\n";
  text += draft.body;
  text += "\n";
  return text;
}

// The drafts that local notes may stand for: the ids notes carry, and a draft that a request without answer
// made for a note still "scheduling" (its trigger time and words are the note's).
void take_local_drafts(const std::vector<quenlark_core::NoteFile> &notes,
                       const std::vector<substack::SubstackDraft> &drafts, std::set<std::int64_t> &taken) {
  for (const auto &note : notes)
    if (note.frontmatter.substackId) taken.insert(*note.frontmatter.substackId);
  for (const auto &note : notes) {
    const auto &fm = note.frontmatter;
    if (fm.status != quenlark_core::NoteStatus::scheduling || fm.substackId) continue;
    if (const auto found = find_made_draft(drafts, note, taken)) taken.insert(*found);
  }
}

}  // namespace

std::expected<std::string, std::string> recover_from_substack(shell::App &app) {
  // The queue is read both before and after the drafts listing, which takes a request per page and a while:
  // a note removed meanwhile (a cancellation deletes its draft too) still holds its draft in the first
  // reading, a note scheduled meanwhile holds its own in the second. A queue that cannot be listed may hold
  // notes for any of the drafts: copying them all would put a second note beside each of those.
  const auto before = quenlark_core::list_notes_and_unreadable();
  if (!before) return std::unexpected(before.error());
  const auto drafts = substack::fetch_drafts(app);
  if (!drafts) return std::unexpected(drafts.error());
  const auto after = quenlark_core::list_notes_and_unreadable();
  if (!after) return std::unexpected(after.error());

  // The local draft ids, and then the drafts written here: a listing that shifts while it is read can name
  // one draft on two pages.
  std::set<std::int64_t> taken_ids;
  take_local_drafts(before->notes, *drafts, taken_ids);
  take_local_drafts(after->notes, *drafts, taken_ids);
  std::size_t local_count = 0;
  for (const auto &note : after->notes)
    if (note.frontmatter.substackId) ++local_count;

  // A note file whose front matter cannot be read may be the note of any draft left: writing one would
  // leave two notes for that draft once the file is mended.
  const bool any_left = std::ranges::any_of(
      *drafts, [&](const auto &draft) { return draft.trigger_at && !taken_ids.contains(draft.id); });
  std::set<std::string> unreadable(before->unreadable.begin(), before->unreadable.end());
  unreadable.insert(after->unreadable.begin(), after->unreadable.end());
  if (any_left && !unreadable.empty()) {
    std::string names;
    for (const auto &path : unreadable) names += (names.empty() ? "" : ", ") + path;
    return std::unexpected(
        "Nothing recovered: a note file that cannot be read may belong to a draft on Substack; mend or "
        "remove it, then recover again: " +
        names);
  }

  const fs::path dir = quenlark_core::queue_dir();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) {
    if (fs::create_directories(dir, ec); ec)
      return std::unexpected("Failed to create queue dir: " + ec.message());
  }

  std::uint32_t written = 0;
  for (const auto &draft : *drafts) {
    if (taken_ids.contains(draft.id) || !draft.trigger_at) continue;
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(app.clock.now());
    const auto nanos = now.time_since_epoch().count();
    auto id = nanos < 0 ? std::uint32_t{0} : static_cast<std::uint32_t>(static_cast<std::uint64_t>(nanos));
    const std::string created_at = quenlark_core::format_rfc3339({now, std::chrono::seconds{0}});
    // A name already taken belongs to a note written a moment ago (by the tool server, or by this loop
    // within one clock tick): move on to the next id rather than replace it.
    for (std::uint64_t attempt = 0;; ++attempt, ++id) {
      const std::string note_id = hex_id(id);
      const fs::path path = dir / (note_id + ".md");
      const auto created =
          quenlark_core::create_file_exclusive(path, recovered_note_text(note_id, draft, created_at));
      if (!created)
        return std::unexpected("Failed to write " + quenlark_core::path_to_text(path) + ": " +
                               created.error());
      if (*created) break;
      if (attempt == 0xFFFFFFFFu)
        return std::unexpected("Failed to write " + quenlark_core::path_to_text(path) + ": " +
                               std::make_error_code(std::errc::file_exists).message());
    }
    taken_ids.insert(draft.id);
    ++written;
  }

  const std::string summary = "Recovered " + std::to_string(written) + " drafts from Substack (" +
                              std::to_string(local_count) + " already local)";
  (void)quenlark_core::add_activity(summary);
  (void)app.shell.emit_event(QUEUE_UPDATED, "null");
  return summary;
}

}  // namespace scheduler
