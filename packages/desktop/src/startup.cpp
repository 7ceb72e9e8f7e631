/*
 * Defines the options of the three windows and runs the setup step that puts the program on
 * screen. The step goes from the tray icon to the hidden main window, the blur handler, the
 * detached tasks and last the wizard, which a finished setup skips. The statistics window is not
 * part of that path: it is built on demand.
 */
#include "startup.hpp"

#include "setup.hpp"
#include "tray.hpp"

namespace startup {

shell::WindowOptions main_window() {
  shell::WindowOptions o;
  o.label = "main";
  o.content = shell::WindowContent::page("index.html");
  o.title = "Quenlark";
  o.width = 350;
  o.height = 320;
  o.resizable = false;
  o.visible = false;
  o.transparent = true;
  o.decorations = false;
  o.always_on_top = true;
  return o;
}

shell::WindowOptions onboarding_window() {
  shell::WindowOptions o;
  o.label = "onboarding";
  o.content = shell::WindowContent::page("onboarding.html");
  o.title = "Welcome to Quenlark";
  o.width = 560;
  o.height = 520;
  o.centered = true;
  o.resizable = false;
  return o;
}

shell::WindowOptions stats_window() {
  shell::WindowOptions o;
  // open_stats_window looks the window up by this same text, so both must change together.
  o.label = "stats";
  o.content = shell::WindowContent::page("stats.html");
  o.title = "Quenlark \u2014 Stats";
  o.width = 960;
  o.height = 820;
  o.resizable = true;
  o.focused = false;
  return o;
}

shell::Status setup_step(shell::App &app, const BackgroundTasks &tasks) {
  (void)app.shell.make_accessory();
  // A failed tray or main window returns here, before either background task has been spawned.
  if (auto tray = tray::create_tray(app); !tray) return tray;
  if (auto main = app.shell.build_window(main_window()); !main) return main;
  tray::setup_blur_handler(app);

  // The tasks outlive this step and run while the event loop runs; nothing waits for them.
  if (tasks.session_startup) app.runtime.spawn([&app, task = tasks.session_startup] { task(app); });
  // The function is copied into the closure because `tasks` is only borrowed for this call; `app`
  // is captured by reference and must outlive the task.
  if (tasks.queue_check) app.runtime.spawn([&app, task = tasks.queue_check] { task(app); });

  // A data directory already in use counts as set up; if the marker cannot be written, the wizard shows.
  if (setup::is_first_launch() && setup::existing_installation()) (void)setup::mark_setup_complete();
  // Asked afresh, since the line above may just have written the marker.
  if (setup::is_first_launch()) {
    if (auto wizard = app.shell.build_window(onboarding_window()); !wizard) return wizard;
  }
  return {};
}

std::expected<void, std::string> open_stats_window(shell::App &app) {
  if (app.shell.window_exists("stats")) {
    (void)app.shell.show("stats");
    (void)app.shell.focus("stats");
    return {};
  }
  if (auto built = app.shell.build_window(stats_window()); !built) {
    return std::unexpected("Failed to create stats window: " + built.error());
  }
  return {};
}

}  // namespace startup
