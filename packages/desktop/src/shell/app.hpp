#pragma once
// The application handle that the modules receive: the shell, the clock, the asynchronous runtime, and the
// state the process keeps while it runs. Tests make a new one per test, so no state leaks between them.

#include <atomic>
#include <cstdint>

#include "shell/clock.hpp"
#include "shell/https_client.hpp"
#include "shell/runtime.hpp"
#include "shell/shell.hpp"

namespace auth {
class AuthState;
}

namespace shell {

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
};

}  // namespace shell
