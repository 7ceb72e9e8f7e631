#pragma once
// The application handle that the modules receive: the shell, the clock, the asynchronous runtime, and the
// state the process keeps while it runs. Tests make a new one per test, so no state leaks between them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/clock.hpp"
#include "shell/https_client.hpp"
#include "shell/runtime.hpp"
#include "shell/shell.hpp"

namespace auth {
class AuthState;
}

namespace shell {

// One lock per web-view window label. A request holds its label's from building its window to closing it:
// a later request on the label waits instead of closing a window that is still in use, so no script or
// answer ever crosses from one request to another.
class WindowLabels {
 public:
  // Waits for the label in slices, each followed by a wait of `clock`: a program that quits ends its tasks
  // at their clock waits, also one that waits for its turn here.
  std::unique_lock<std::timed_mutex> hold(std::string_view label, Clock &clock) {
    std::timed_mutex *turn = nullptr;
    {
      const std::lock_guard guard(mutex_);
      turn = &turns_[std::string(label)];  // map entries never move, so the address stays good
    }
    std::unique_lock lock(*turn, std::defer_lock);
    while (!lock.try_lock_for(std::chrono::milliseconds{100})) clock.sleep_for(std::chrono::milliseconds{0});
    return lock;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::timed_mutex, std::less<>> turns_;
};

// The notes whose draft request got no answer and that no drafts listing has settled yet, each with the
// request's error. A retry puts such a note back to "pending" and drops its error, so the submission asks
// here before it makes a draft.
class UnansweredDrafts {
 public:
  void add(const std::string &note_id, const std::string &error) {
    const std::lock_guard guard(mutex_);
    notes_[note_id] = error;
  }
  std::optional<std::string> find(const std::string &note_id) {
    const std::lock_guard guard(mutex_);
    const auto found = notes_.find(note_id);
    if (found == notes_.end()) return std::nullopt;
    return found->second;
  }
  void erase(const std::string &note_id) {
    const std::lock_guard guard(mutex_);
    notes_.erase(note_id);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> notes_;
};

struct App {
  Shell &shell;
  Clock &clock;
  Runtime &runtime;
  // The session state, registered once and empty at start-up; null while not registered.
  auth::AuthState *auth_state = nullptr;
  // The client of the direct session check; null: every check fails as if there were no network.
  https::Client *https = nullptr;

  // Unix milliseconds of the popover's last show; 0 at start. Written when the tray shows the popover, read
  // by its focus-lost handler, both on the UI thread.
  std::atomic<std::int64_t> LAST_SHOW{0};
  // A queue check is running; a second one does not start beside it.
  std::atomic<bool> CHECK_IN_PROGRESS{false};
  // Unix seconds of the last reconciliation with Substack's drafts; 0: none yet.
  std::atomic<std::uint64_t> LAST_RECONCILE_SECS{0};
  // The turns of the requests on each web-view window label (`poster`, `stats-fetcher`).
  WindowLabels window_labels{};
  UnansweredDrafts unanswered_drafts{};
};

}  // namespace shell
