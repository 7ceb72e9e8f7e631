#include <optional>
#include <set>
#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "quenlark_core/activity.hpp"
#include "quenlark_core/note.hpp"
#include "quenlark_core/store.hpp"
#include "queue.hpp"
#include "scheduler/common.hpp"
#include "scheduler/made_draft.hpp"
#include "scheduler/markdown.hpp"
#include "scheduler/rules.hpp"
#include "scheduler/scheduler.hpp"
#include "substack/bridge.hpp"
#include "substack/drafts.hpp"
#include "substack/upload.hpp"
#include "support/log.hpp"

namespace scheduler {

namespace {

using quenlark_core::NoteStatus;

void log_activity(const std::string &line) { (void)quenlark_core::add_activity(line); }

bool reads_as_ended_session(const std::string &error) {
  return error.find("401") != std::string::npos || error.find("Please sign in") != std::string::npos ||
         error.find("sign_in") != std::string::npos;
}

// Records the draft on the note. When the note vanished while its draft was being made (the tool server
// removes a note that is not yet scheduled at once), the fresh draft would otherwise publish a note the
// user took back: delete it again.
bool record_draft(shell::App &app, const quenlark_core::ListedNote &listed, std::int64_t draft_id,
                  const std::string &hash) {
  const auto &fm = listed.note.frontmatter;
  const auto recorded = quenlark_core::set_note_scheduled_at(listed.path, fm.id, draft_id, hash);
  if (recorded || recorded.error() != "Note not found") return true;
  err_line("[scheduler] Note " + fm.id + " was removed while scheduling; deleting draft " +
           std::to_string(draft_id));
  if (auto deleted = substack::delete_draft(app, draft_id); !deleted)
    err_line("[scheduler] delete_draft failed: " + deleted.error());
  return false;
}

bool record_draft(shell::App &app, const quenlark_core::ListedNote &listed, std::int64_t draft_id) {
  const auto &note = listed.note;
  return record_draft(app, listed, draft_id,
                      quenlark_core::compute_content_hash(note.content, note.frontmatter.scheduledAt));
}

}  // namespace

std::set<std::int64_t> local_draft_ids(const std::vector<quenlark_core::ListedNote> &notes) {
  std::set<std::int64_t> ids;
  for (const auto &listed : notes)
    if (listed.note.frontmatter.substackId) ids.insert(*listed.note.frontmatter.substackId);
  return ids;
}

bool adopt_made_draft(shell::App &app, const quenlark_core::ListedNote &listed,
                      const std::vector<substack::SubstackDraft> &drafts, std::set<std::int64_t> &taken) {
  const auto &note = listed.note;
  const auto found = find_made_draft(drafts, note, taken);
  if (!found) return false;
  taken.insert(*found);
  app.unanswered_drafts.erase(note.frontmatter.id);
  err_line("[scheduler] Draft " + std::to_string(*found) + " on Substack is note " + note.frontmatter.id +
           "'s, made by a request whose answer never came");
  // The error a request without answer left is no longer true; only a pending note drops it.
  if (note.frontmatter.error)
    (void)quenlark_core::set_note_status_at(listed.path, note.frontmatter.id, NoteStatus::pending,
                                            std::nullopt);
  if (record_draft(app, listed, *found)) {
    log_activity("Scheduled: " + quoted_preview(note.content));
    (void)app.shell.emit_event(QUEUE_UPDATED, "null");
  }
  return true;
}

namespace {

enum class MadeDraft { adopted, unknown, absent };

// Looks in the drafts listing for the draft an unanswered request for the note may have made, and adopts
// it. Without a listing neither a failure nor a success can be told yet: the note stays "scheduling", its
// error saying why, until a later check can list the drafts.
MadeDraft look_for_made_draft(shell::App &app, const quenlark_core::ListedNote &listed,
                              const std::string &error) {
  const auto &fm = listed.note.frontmatter;
  const auto drafts = substack::fetch_drafts(app);
  if (!drafts) {
    err_line("[scheduler] No answer to the draft request for note " + fm.id +
             ", and the drafts cannot be listed to look for it: " + drafts.error());
    app.unanswered_drafts.add(fm.id, error);
    (void)quenlark_core::set_note_status_at(listed.path, fm.id, NoteStatus::scheduling, error);
    (void)app.shell.emit_event(QUEUE_UPDATED, "null");
    return MadeDraft::unknown;
  }
  const auto notes = quenlark_core::list_notes_with_paths();
  auto taken = notes ? local_draft_ids(*notes) : std::set<std::int64_t>{};
  if (fm.substackId) taken.insert(*fm.substackId);
  if (adopt_made_draft(app, listed, *drafts, taken)) return MadeDraft::adopted;
  app.unanswered_drafts.erase(fm.id);
  return MadeDraft::absent;
}

// A draft request that got no answer has an unknown outcome: the drafts listing tells. A draft made for the
// note is adopted; without one the note fails with `error`; when the listing fails too, the note stays
// "scheduling" with `error` recorded, for a later check to settle.
void settle_unanswered(shell::App &app, const quenlark_core::ListedNote &listed, const std::string &error) {
  if (look_for_made_draft(app, listed, error) == MadeDraft::absent) fail_note(app, listed, error);
}

}  // namespace

void out_line(std::string_view line) { support::write_line(stdout, line); }
void err_line(std::string_view line) { support::log_line(line); }

std::string quoted_preview(std::string_view body) { return "\"" + note_preview(body, 6) + "\""; }

void send_notification(shell::App &app, std::string_view title, std::string_view body) {
  (void)app.shell.notify(title, notification_body(body));
}

void fail_note(shell::App &app, const quenlark_core::ListedNote &listed, const std::string &error) {
  (void)quenlark_core::set_note_status_at(listed.path, listed.note.frontmatter.id, NoteStatus::failed, error);
  log_activity("Failed " + quoted_preview(listed.note.content) + ": " + error);
  if (reads_as_ended_session(error)) {
    // Only the held session ends; cookie.json stays for the login window to replace.
    if (app.auth_state) (void)app.auth_state->set(std::nullopt);
    (void)app.shell.emit_event(AUTH_CHANGED, "false");
    send_notification(app, "Session expired", "Open Quenlark and log in to Substack again");
  } else {
    send_notification(app, "Note failed", error);
  }
  (void)app.shell.emit_event(QUEUE_UPDATED, "null");
}

void submit_note(shell::App &app, const quenlark_core::ListedNote &listed) {
  const auto &note = listed.note;
  const auto &fm = note.frontmatter;
  const auto fail = [&](const std::string &error) { fail_note(app, listed, error); };

  if (!app.auth_state) return fail("Auth state not available");
  const auto session = app.auth_state->get();
  if (!session) return fail(session.error());
  if (!*session) return fail("Not authenticated — please log in to Substack");
  if (!auth::verify_auth(app, **session)) {
    log_activity("Auth expired — need re-login");
    (void)app.shell.emit_event(AUTH_CHANGED, "false");
    return fail("Authentication expired");
  }

  if (auto marked = quenlark_core::set_note_status_at(listed.path, fm.id, NoteStatus::scheduling); !marked) {
    err_line("[scheduler] Failed to set Scheduling status: " + marked.error());
    return;
  }
  const auto preview = quoted_preview(note.content);
  log_activity("Scheduling " + preview + "...");
  (void)app.shell.emit_event(QUEUE_UPDATED, "null");

  const auto document = markdown_to_prosemirror(note.content);
  const auto trigger_at = to_utc_trigger_at(fm.scheduledAt);
  if (!trigger_at) return fail(trigger_at.error());

  if (fm.substackId && fm.media.empty()) {
    const auto updated = substack::update_draft(app, *fm.substackId, document, *trigger_at);
    if (updated) {
      if (record_draft(app, listed, *fm.substackId)) {
        log_activity("Scheduled (updated): " + preview);
        (void)app.shell.emit_event(QUEUE_UPDATED, "null");
      }
      return;
    }
    if (updated.error() == substack::TIMEOUT_ERROR) {
      // The draft is most likely still there, updated or not: a new one beside it would publish the note
      // twice. The note keeps it with the hash it had, so the change sync pushes the text again.
      err_line("[scheduler] No answer to the update of draft " + std::to_string(*fm.substackId) +
               "; the note keeps it and its text is pushed again");
      (void)record_draft(app, listed, *fm.substackId, fm.contentHash.value_or(""));
      (void)app.shell.emit_event(QUEUE_UPDATED, "null");
      return;
    }
    err_line("[scheduler] update_draft failed, falling through to create: " + updated.error());
  }

  // A note put back to "pending" while an earlier request of its own went unanswered: that request's draft
  // may be live, and a new one beside it would publish the note twice.
  if (const auto unanswered = app.unanswered_drafts.find(fm.id);
      unanswered && look_for_made_draft(app, listed, *unanswered) != MadeDraft::absent)
    return;

  std::expected<std::int64_t, std::string> created;
  if (!fm.media.empty()) {
    // Only the first image travels with the note.
    const auto image = queue::get_media_raw(fm.media.front());
    if (!image) return fail(image.error());
    created = substack::upload_and_create_draft(app, *image, document, *trigger_at);
  } else {
    created = substack::create_draft(app, document, *trigger_at, {});
  }
  if (!created) {
    if (draft_may_exist(created.error())) return settle_unanswered(app, listed, created.error());
    return fail(created.error());
  }
  if (!record_draft(app, listed, *created)) return;
  log_activity("Scheduled: " + preview);
  (void)app.shell.emit_event(QUEUE_UPDATED, "null");
}

}  // namespace scheduler
