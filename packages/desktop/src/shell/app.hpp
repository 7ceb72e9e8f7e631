#pragma once
// The application handle that the modules receive: the shell, the clock and the asynchronous runtime.
// Process-wide state that later modules register (the session state) hangs here as well.

#include "shell/clock.hpp"
#include "shell/runtime.hpp"
#include "shell/shell.hpp"

namespace auth {
class AuthState;
}
namespace https {
class Client;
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
};

}  // namespace shell
