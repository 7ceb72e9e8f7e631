#pragma once
// The setup step of start-up and the program's own windows: the popover `main`, the first-launch wizard
// `onboarding` and the statistics window `stats`.

#include <functional>

#include "shell/app.hpp"

namespace startup {

shell::WindowOptions main_window();
shell::WindowOptions onboarding_window();
shell::WindowOptions stats_window();

// The two long-running tasks that the setup step starts, detached, on the asynchronous runtime: the program
// passes auth::init_auth and scheduler::start_scheduler; tests pass what they watch, or nothing.
struct BackgroundTasks {
  std::function<void(shell::App &)> session_startup;
  std::function<void(shell::App &)> queue_check;
};

// Runs once on the UI thread when the event loop is ready. An error stops start-up.
shell::Status setup_step(shell::App &app, const BackgroundTasks &tasks);

// Body of the command of the same name: brings an existing statistics window forward, else builds one.
std::expected<void, std::string> open_stats_window(shell::App &app);

}  // namespace startup
