#pragma once
// The publishing scheduler: the 60-second queue check that moves notes through their states on their way
// to Substack, the submission of one note with its failure handling, and the recovery of scheduled drafts
// from Substack into the queue. The pure rules (Markdown conversion, trigger times, previews) live in
// markdown.hpp and rules.hpp.

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quenlark_core/note.hpp"
#include "quenlark_core/store.hpp"
#include "shell/app.hpp"
#include "substack/drafts.hpp"

namespace scheduler {

inline constexpr std::string_view QUEUE_UPDATED = "queue-updated";
inline constexpr std::string_view AUTH_CHANGED = "auth-changed";

// ---- queue check ----

// The timer task: a check 60 seconds after start, then 60 seconds after each check. Never returns.
void start_scheduler(shell::App &app);
// One tick of the timer task: runs a check unless one is running, and reports a failed check on standard
// error, in the activity log and with "queue-updated".
void timer_tick(shell::App &app);
// The body of the page command: success at once while a check runs, else the check's own answer.
std::expected<void, std::string> trigger_check_queue(shell::App &app);
// One check, unguarded: callers hold CHECK_IN_PROGRESS.
std::expected<void, std::string> do_check_queue_inner(shell::App &app);
// True when the file was last written more than 30 minutes ago; a file whose time cannot be read is not
// stale.
bool is_stale(shell::App &app, const std::filesystem::path &path);

// ---- submission ----

// Both write to the file the note was listed at, never to another file that carries its id.
void submit_note(shell::App &app, const quenlark_core::ListedNote &listed);
void fail_note(shell::App &app, const quenlark_core::ListedNote &listed, const std::string &error);
// The draft ids the listed notes carry.
std::set<std::int64_t> local_draft_ids(const std::vector<quenlark_core::ListedNote> &notes);
// Records the first draft of `drafts` not in `taken` that a request for this note made (its trigger time
// and words), and adds it to `taken`; false when there is none.
bool adopt_made_draft(shell::App &app, const quenlark_core::ListedNote &listed,
                      const std::vector<substack::SubstackDraft> &drafts, std::set<std::int64_t> &taken);
// Shows a desktop notification; a body over 100 bytes is shortened. A failure to show it is ignored.
void send_notification(shell::App &app, std::string_view title, std::string_view body);

// ---- recovery ----

// Writes a note file for every Substack draft with a trigger time that no local note refers to, and
// answers "Recovered N drafts from Substack (L already local)".
std::expected<std::string, std::string> recover_from_substack(shell::App &app);

}  // namespace scheduler
