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

#include "app/program.hpp"
#include "product_config.hpp"
#include "standin_process.hpp"

namespace qt_fixture {

// Before the QApplication, as the program does it; the test display has no GPU either (unless the caller
// chose its own engine flags).
inline void prepare_process() {
  if (!qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS"))
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
  program::prepare_web_engine();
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

// The program's wiring over the real Qt shell, with the product configuration the program builds.
class ProgramShell : public program::Wiring {
 public:
  ProgramShell(shell::Clock &clock, shell::Runtime &runtime, https::Client *https = nullptr)
      : program::Wiring(product::build_config().value(), clock, runtime, https) {}
};

}  // namespace qt_fixture
