#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "quenlark_core/activity.hpp"
#include "quenlark_core/note.hpp"
#include "quenlark_core/scheduling.hpp"
#include "quenlark_core/store.hpp"
#include "scheduler/common.hpp"
#include "scheduler/markdown.hpp"
#include "scheduler/rules.hpp"
#include "scheduler/scheduler.hpp"
#include "substack/bridge.hpp"
#include "substack/drafts.hpp"
#include "tray.hpp"

namespace scheduler {

namespace {

namespace fs = std::filesystem;
using quenlark_core::ListedNote;
using quenlark_core::NoteFile;
using quenlark_core::NoteStatus;

constexpr auto CHECK_INTERVAL = std::chrono::seconds{60};
constexpr std::int64_t STALE_AFTER_MS = std::int64_t{30} * 60 * 1000;
constexpr std::uint64_t RECONCILE_EVERY_SECS = 600;
constexpr std::int64_t PUBLISHED_AFTER_MINUTES = 5;
constexpr std::size_t SUBMISSIONS_PER_CHECK = 5;

quenlark_core::SysNanos now_nanos(shell::App &app) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(app.clock.now());
}

std::optional<quenlark_core::SysNanos> modified_at(const fs::path &path) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(written));
}

void log_activity(const std::string &line) { (void)quenlark_core::add_activity(line); }

// The listed file itself, by its real name: another file may carry the same id, and filePath only shows
// the name.
void remove_note_file(const ListedNote &listed) { (void)quenlark_core::delete_note_file(listed.path); }

// Every write of a check goes to the file it listed, by its real name: a copied note file carries the same
// id, and a write by id would change whichever copy is listed first.
void set_status(const ListedNote &listed, NoteStatus status, std::optional<std::string> error) {
  (void)quenlark_core::set_note_status_at(listed.path, listed.note.frontmatter.id, status, std::move(error));
}

// Deletes a cancelled note's draft: true once it is gone, false when that cannot be told yet. A deletion
// that got no answer may have been carried out or not; the drafts listing tells. While the draft is still
// listed, or no listing comes, the note stays "cancelling" and the next check deletes again: reporting the
// cancellation failed could be untrue either way.
std::expected<bool, std::string> withdraw_draft(shell::App &app, std::int64_t draft_id) {
  auto deleted = substack::delete_draft(app, draft_id);
  if (deleted) return true;
  if (deleted.error() != substack::TIMEOUT_ERROR) return std::unexpected(std::move(deleted.error()));
  const auto drafts = substack::fetch_drafts(app);
  if (drafts && std::ranges::none_of(*drafts, [&](const auto &d) { return d.id == draft_id; })) return true;
  err_line("[scheduler] No answer to the deletion of draft " + std::to_string(draft_id) +
           (drafts ? "; it is still listed" : "; the drafts cannot be listed: " + drafts.error()) +
           ". The note stays cancelling for the next check");
  return false;
}

void cleanup_stale_cancel(shell::App &app, const ListedNote &listed) {
  const NoteFile &note = listed.note;
  const auto &fm = note.frontmatter;
  if (fm.substackId) {
    const auto gone = withdraw_draft(app, *fm.substackId);
    if (!gone) {
      err_line("[scheduler] Stale cancel delete_draft failed: " + gone.error());
      set_status(listed, NoteStatus::failed, "Cancel failed: " + gone.error());
      return;
    }
    if (!*gone) return;
  }
  remove_note_file(listed);
  log_activity("Cleaned up stale cancel: " + quoted_preview(note.content));
}

// A "scheduling" note whose create request may have made a draft: one that a request without answer left
// (its error says so), or one that a program stopped in the middle of submitting. Putting it back to
// "pending" could make a second draft beside a live one; the drafts listing tells.
bool may_have_made_draft(shell::App &app, const ListedNote &listed) {
  const auto &fm = listed.note.frontmatter;
  if (fm.error) return true;
  // A note with a draft and no image only ever updates it.
  return is_stale(app, listed.path) && (!fm.substackId || !fm.media.empty());
}

void settle_scheduling(shell::App &app, const std::vector<const ListedNote *> &unsettled,
                       const std::vector<ListedNote> &notes) {
  if (unsettled.empty()) return;
  const auto drafts = substack::fetch_drafts(app);
  if (!drafts) {
    err_line("[scheduler] Drafts listing for notes left scheduling failed: " + drafts.error());
    return;
  }
  auto taken = local_draft_ids(notes);
  for (const ListedNote *listed : unsettled) {
    if (adopt_made_draft(app, *listed, *drafts, taken)) continue;
    app.unanswered_drafts.erase(listed->note.frontmatter.id);
    if (const auto &error = listed->note.frontmatter.error) {
      fail_note(app, *listed, *error);
    } else {
      set_status(*listed, NoteStatus::pending, std::nullopt);
      log_activity("Recovered stale scheduling: " + quoted_preview(listed->note.content));
    }
  }
}

// Answers the cancellations it has carried out (file removed, or marked failed), so the cancellation step
// does not meet them again: a second deletion of a draft just deleted fails, and would report a withdrawn
// note as a failed cancellation.
std::set<const ListedNote *> recover_stale(shell::App &app, const std::vector<ListedNote> &notes) {
  std::set<const ListedNote *> cancelled;
  std::vector<const ListedNote *> unsettled;
  for (const auto &listed : notes) {
    const NoteFile &note = listed.note;
    const auto status = note.frontmatter.status;
    if (status == NoteStatus::scheduling && may_have_made_draft(app, listed)) {
      unsettled.push_back(&listed);
    } else if (status == NoteStatus::scheduling || status == NoteStatus::posting) {
      if (!is_stale(app, listed.path)) continue;
      set_status(listed, NoteStatus::pending, std::nullopt);
      log_activity("Recovered stale " + std::string(quenlark_core::to_string(status)) + ": " +
                   quoted_preview(note.content));
    } else if (status == NoteStatus::cancelling && is_stale(app, listed.path)) {
      cleanup_stale_cancel(app, listed);
      cancelled.insert(&listed);
    }
  }
  settle_scheduling(app, unsettled, notes);
  return cancelled;
}

// One cancellation per check: the first in directory order that the stale recovery has not just handled.
void cancel_first(shell::App &app, const std::vector<ListedNote> &notes,
                  const std::set<const ListedNote *> &handled) {
  const auto found = std::ranges::find_if(notes, [&](const ListedNote &n) {
    return n.note.frontmatter.status == NoteStatus::cancelling && !handled.contains(&n);
  });
  if (found == notes.end()) return;
  const NoteFile &note = found->note;
  const auto preview = quoted_preview(note.content);
  if (!note.frontmatter.substackId) {
    remove_note_file(*found);
    log_activity("Cancelled (no draft): " + preview);
    return;
  }
  const auto gone = withdraw_draft(app, *note.frontmatter.substackId);
  if (!gone) {
    set_status(*found, NoteStatus::failed, "Cancel failed: " + gone.error());
    log_activity("Cancel failed " + preview + ": " + gone.error());
    return;
  }
  if (!*gone) return;
  remove_note_file(*found);
  log_activity("Cancelled: " + preview);
}

void submit_pending(shell::App &app, const std::vector<ListedNote> &notes) {
  std::vector<const ListedNote *> pending;
  for (const auto &listed : notes)
    if (listed.note.frontmatter.status == NoteStatus::pending) pending.push_back(&listed);
  // std::string compares as unsigned bytes, a prefix first: the order the time texts are meant to sort in.
  std::ranges::stable_sort(pending, [](const ListedNote *a, const ListedNote *b) {
    return a->note.frontmatter.scheduledAt < b->note.frontmatter.scheduledAt;
  });
  if (pending.size() > SUBMISSIONS_PER_CHECK) pending.resize(SUBMISSIONS_PER_CHECK);
  for (const ListedNote *listed : pending) submit_note(app, *listed);
}

bool has_draft(const NoteFile &note) {
  return note.frontmatter.status == NoteStatus::scheduled && note.frontmatter.substackId.has_value();
}

// Pushes the local edit of the first scheduled note with a draft, once its file has rested for 2 seconds.
void sync_first_changed(shell::App &app, const std::vector<ListedNote> &notes) {
  const auto found = std::ranges::find_if(notes, [](const ListedNote &n) { return has_draft(n.note); });
  if (found == notes.end()) return;
  const NoteFile &note = found->note;
  const auto &fm = note.frontmatter;

  if (const auto written = modified_at(found->path)) {
    const auto now = now_nanos(app);
    if (*written > now || now - *written < std::chrono::seconds{2}) return;
  }
  const std::string hash = quenlark_core::compute_content_hash(note.content, fm.scheduledAt);
  if (fm.contentHash && *fm.contentHash == hash) return;

  out_line("[scheduler] Syncing changed note: " + fm.id);
  const auto document = markdown_to_prosemirror(note.content);
  const auto trigger_at = to_utc_trigger_at(fm.scheduledAt);
  if (!trigger_at) {
    err_line("[scheduler] Sync time parse failed: " + trigger_at.error());
    return;
  }
  const auto preview = quoted_preview(note.content);
  if (auto updated = substack::update_draft(app, *fm.substackId, document, *trigger_at); !updated) {
    err_line("[scheduler] Sync update_draft failed: " + updated.error());
    log_activity("Sync failed " + preview + ": " + updated.error());
    return;
  }
  (void)quenlark_core::set_note_scheduled_at(found->path, fm.id, *fm.substackId, hash);
  log_activity("Synced: " + preview);
}

// Every 10 minutes at most: scheduled notes whose draft has vanished from Substack go back to "pending".
void reconcile_drafts(shell::App &app, const std::vector<ListedNote> &notes) {
  const auto since_epoch = app.clock.now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const std::uint64_t now_secs = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  const std::uint64_t last = app.LAST_RECONCILE_SECS.load();
  const std::uint64_t elapsed = now_secs > last ? now_secs - last : 0;

  std::vector<const ListedNote *> with_draft;
  for (const auto &listed : notes)
    if (has_draft(listed.note)) with_draft.push_back(&listed);
  if (elapsed < RECONCILE_EVERY_SECS || with_draft.empty()) return;

  // Before the request, so a failed one also waits for the next window.
  app.LAST_RECONCILE_SECS.store(now_secs);
  const auto drafts = substack::fetch_drafts(app);
  if (!drafts) {
    err_line("[scheduler] Draft reconciliation failed: " + drafts.error());
    return;
  }
  if (drafts->empty()) {
    out_line("[scheduler] Reconciliation skipped: API returned no drafts (pagination issue?)");
    return;
  }
  std::set<std::int64_t> on_substack;
  for (const auto &draft : *drafts) on_substack.insert(draft.id);
  const auto now = now_nanos(app);
  std::size_t requeued = 0;
  for (const ListedNote *listed : with_draft) {
    const auto &fm = listed->note.frontmatter;
    if (on_substack.contains(*fm.substackId)) continue;
    // Substack publishes a draft at its trigger time and lists it as a draft no more: from that instant
    // on a missing draft is a published note, which publish detection takes. Requeuing it would post it
    // a second time.
    if (is_past_trigger(fm.scheduledAt, now, 0)) continue;
    set_status(*listed, NoteStatus::pending, std::nullopt);
    log_activity("Draft missing on Substack, requeued: " + quoted_preview(listed->note.content));
    ++requeued;
  }
  if (requeued > 0)
    out_line("[scheduler] Reconciliation: " + std::to_string(requeued) + " drafts missing, requeued");
}

std::size_t remaining_count() {
  const auto notes = quenlark_core::list_notes();
  if (!notes) return 0;
  return static_cast<std::size_t>(std::ranges::count_if(*notes, [](const NoteFile &n) {
    return n.frontmatter.status == NoteStatus::pending || n.frontmatter.status == NoteStatus::scheduled;
  }));
}

void publish(shell::App &app, const ListedNote &listed) {
  const NoteFile &note = listed.note;
  const auto &fm = note.frontmatter;
  if (fm.substackId && *fm.substackId >= 1) {
    const std::string id = std::to_string(*fm.substackId);
    if (auto liked = substack::react_to_note(app, *fm.substackId); liked) {
      out_line("[scheduler] Auto-liked note " + id);
      log_activity("Auto-liked note " + id);
    } else {
      err_line("[scheduler] Auto-like failed (non-critical): " + liked.error());
      log_activity("Auto-like failed: " + liked.error());
    }
  }
  set_status(listed, NoteStatus::posted, std::nullopt);
  (void)quenlark_core::archive_note_at(listed.path, fm.id);
  log_activity("Published: " + quoted_preview(note.content));
  const std::size_t remaining = remaining_count();
  const std::string title =
      remaining > 0 ? "Note published (" + std::to_string(remaining) + " remaining)" : "Note published";
  send_notification(app, title, note.content);
}

}  // namespace

bool is_stale(shell::App &app, const fs::path &path) {
  const auto written = modified_at(path);
  if (!written) return false;
  return quenlark_core::scheduling::is_stale_at(*written, now_nanos(app), STALE_AFTER_MS);
}

std::expected<void, std::string> do_check_queue_inner(shell::App &app) {
  const auto list_a = quenlark_core::list_notes_with_paths();
  if (!list_a) return std::unexpected(list_a.error());
  const auto waiting = std::ranges::count_if(*list_a, [](const ListedNote &n) {
    const auto s = n.note.frontmatter.status;
    return s == NoteStatus::pending || s == NoteStatus::scheduling || s == NoteStatus::scheduled;
  });
  tray::update_tray_badge(app, static_cast<std::uint64_t>(waiting));

  const auto cancelled = recover_stale(app, *list_a);
  cancel_first(app, *list_a, cancelled);
  submit_pending(app, *list_a);

  const auto list_b = quenlark_core::list_notes_with_paths();
  if (!list_b) return std::unexpected(list_b.error());
  sync_first_changed(app, *list_b);

  const auto list_c = quenlark_core::list_notes_with_paths();
  if (!list_c) return std::unexpected(list_c.error());
  reconcile_drafts(app, *list_c);

  const auto list_d = quenlark_core::list_notes_with_paths();
  if (!list_d) return std::unexpected(list_d.error());
  const auto now = now_nanos(app);
  for (const auto &listed : *list_d) {
    const auto &fm = listed.note.frontmatter;
    if (fm.status != NoteStatus::scheduled) continue;
    if (!is_past_trigger(fm.scheduledAt, now, PUBLISHED_AFTER_MINUTES)) continue;
    publish(app, listed);
  }

  (void)app.shell.emit_event(QUEUE_UPDATED, "null");
  return {};
}

void timer_tick(shell::App &app) {
  if (app.CHECK_IN_PROGRESS.exchange(true)) return;
  const auto result = do_check_queue_inner(app);
  app.CHECK_IN_PROGRESS.store(false);
  if (result) return;
  err_line("Queue check failed: " + result.error());
  log_activity("Queue check failed: " + result.error());
  (void)app.shell.emit_event(QUEUE_UPDATED, "null");
}

void start_scheduler(shell::App &app) {
  for (;;) {
    app.clock.sleep_for(CHECK_INTERVAL);
    timer_tick(app);
  }
}

std::expected<void, std::string> trigger_check_queue(shell::App &app) {
  if (app.CHECK_IN_PROGRESS.exchange(true)) return {};
  auto result = do_check_queue_inner(app);
  app.CHECK_IN_PROGRESS.store(false);
  return result;
}

}  // namespace scheduler
