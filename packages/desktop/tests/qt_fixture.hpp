#pragma once
// What the tests of the Qt layer and the bench that drives the real shell share: the process set-up before
// the QApplication, waiting while the event loop runs, program tasks off the UI thread, a scratch HOME, the
// Substack stand-in as the program's origin, and the program's shell over the real Qt implementation.
// No test framework in here, so the bench can use it too.

#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <atomic>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "commands.hpp"
#include "product_config.hpp"
#include "shell/app.hpp"
#include "shell/qt_scheme.hpp"
#include "shell/qt_shell.hpp"
#include "standin_process.hpp"

namespace qt_fixture {

// Before the QApplication: the web engine's sandbox does not run as root, the test display has no GPU
// (unless the caller chose its own engine flags), and the page scheme must be known before any profile.
inline void prepare_process() {
  if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  if (!qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS"))
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  shell::register_page_scheme();
}

// The rest of main() of a test program of the Qt layer, once the test framework has taken its arguments:
// `run_all` runs the tests while the QApplication exists.
template <class RunAll>
int run_with_application(int &argc, char **argv, RunAll run_all) {
  prepare_process();
  QApplication application(argc, argv);
  return run_all();
}

// Spins the event loop until `done` or the deadline.
template <class F>
bool wait_until(F done, int timeout_ms = 30000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Runs `f` on a worker thread, as the program's tasks run, while this (UI) thread serves the shell.
template <class F>
auto off_ui(F f) -> decltype(f()) {
  std::optional<decltype(f())> result;
  std::atomic<bool> done = false;
  std::thread worker([&] {
    result.emplace(f());
    done = true;
  });
  wait_until([&] { return done.load(); }, 600000);
  worker.join();
  return std::move(*result);
}

// A fresh HOME for a whole suite or run, removed with its content at the end. Left empty (and HOME
// unchanged) when the folder cannot be made.
class ScratchHome {
 public:
  explicit ScratchHome(const std::string &prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~ScratchHome() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchHome(const ScratchHome &) = delete;
  ScratchHome &operator=(const ScratchHome &) = delete;

  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Starts the loopback Substack stand-in and makes it the program's origin (a build with
// QUENLARK_ORIGIN_FROM_ENV reads it from the environment).
inline std::expected<substack_standin::StandinProcess, std::string> start_standin() {
  auto started = substack_standin::StandinProcess::start();
  if (started) ::setenv("QUENLARK_SUBSTACK_ORIGIN", started->origin().c_str(), 1);
  return started;
}

// The program's Qt shell with its configuration and commands, and the App the modules receive, attached
// to each other as at start-up. The shell shuts down when this goes.
class ProgramShell {
 public:
  ProgramShell(shell::Clock &clock, shell::Runtime &runtime, auth::AuthState *auth_state = nullptr,
               https::Client *https = nullptr)
      : shell_(config_, table_), app_{shell_, clock, runtime, auth_state, https} {
    shell_.attach(app_);
  }
  ProgramShell(const ProgramShell &) = delete;
  ProgramShell &operator=(const ProgramShell &) = delete;

  shell::QtShell &shell() { return shell_; }
  shell::App &app() { return app_; }

 private:
  product::Config config_ = product::build_config().value();
  commands::CommandTable table_ = commands::build_command_table();
  shell::QtShell shell_;
  shell::App app_;
};

}  // namespace qt_fixture
