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

}  // namespace

std::expected<std::string, std::string> recover_from_substack(shell::App &app) {
  const auto drafts = substack::fetch_drafts(app);
  if (!drafts) return std::unexpected(drafts.error());

  // A queue that cannot be listed may hold notes for any of the drafts: copying them all would put a second
  // note beside each of those.
  const auto notes = quenlark_core::list_notes();
  if (!notes) return std::unexpected(notes.error());
  // The local draft ids, and then the drafts written here: a listing that shifts while it is read can name
  // one draft on two pages.
  std::set<std::int64_t> taken_ids;
  std::size_t local_count = 0;
  for (const auto &note : *notes) {
    if (!note.frontmatter.substackId) continue;
    taken_ids.insert(*note.frontmatter.substackId);
    ++local_count;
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
