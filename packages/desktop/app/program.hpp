#pragma once
// The program's wiring: the one place that puts the Qt shell, the command table, the session state, the
// clock and start-up together. run() is the program; tests and benchmarks that drive the real shell build
// the same Wiring.

#include "auth/auth.hpp"
#include "commands/table.hpp"
#include "product_config.hpp"
#include "shell/app.hpp"
#include "shell/qt/shell.hpp"

namespace program {

// Before the QApplication exists: the web engine's process settings and our page scheme.
void prepare_web_engine();

// The shell's part of the product configuration; the outside pages' profile lives in the data directory.
shell::ShellConfig shell_config(const product::Config &config);

// The command table, the session state (registered, empty), the Qt shell that hands page calls to the
// table, and the App the modules receive; the note store reads `clock` while this exists. The shell shuts
// down when this goes.
class Wiring {
 public:
  Wiring(const product::Config &config, shell::Clock &clock, shell::Runtime &runtime,
         https::Client *https = nullptr);
  ~Wiring();
  Wiring(const Wiring &) = delete;
  Wiring &operator=(const Wiring &) = delete;

  shell::QtShell &shell() { return shell_; }
  shell::App &app() { return app_; }

 private:
  commands::CommandTable table_;
  auth::AuthState auth_state_;
  shell::QtShell shell_;
  shell::App app_;
};

// Builds and runs the desktop program. Once its event loop has ended and everything is torn down, it ends the
// process with the loop's exit status rather than returning.
int run();

}  // namespace program
