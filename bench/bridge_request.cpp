// Wall time of one web-view bridge request against the loopback Substack stand-in, split into the fixed
// waits and our own share, and the memory (PSS over this process and its QtWebEngineProcess children) that
// an off-screen request window adds while it exists and leaves behind once closed, over many requests.
//
// Usage: xvfb-run -a bridge_request [requests=50]
// Needs a build with QUENLARK_ORIGIN_FROM_ENV (as `make test` configures) and python3 for the stand-in.

#include <unistd.h>

#include <QApplication>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "substack/bridge.hpp"
#include "substack/origin.hpp"
#include "testing/qt_fixture.hpp"

namespace {

namespace fs = std::filesystem;

using qt_fixture::off_ui;
using qt_fixture::wait_until;

void descendants(pid_t pid, std::vector<pid_t> &out) {
  out.push_back(pid);
  std::error_code ec;
  for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    pid_t child = 0;
    while (children >> child) descendants(child, out);
  }
}

// Summed Pss of this process and every descendant, in KiB.
long tree_pss_kib() {
  std::vector<pid_t> pids;
  descendants(::getpid(), pids);
  long total = 0;
  for (const pid_t p : pids) {
    std::ifstream rollup("/proc/" + std::to_string(p) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      if (line.starts_with("Pss:")) {
        total += std::stol(line.substr(4));
        break;
      }
    }
  }
  return total;
}

// "name:MiB" per process of the tree, to see which one holds memory.
std::string tree_breakdown() {
  std::vector<pid_t> pids;
  descendants(::getpid(), pids);
  std::ostringstream out;
  for (const pid_t p : pids) {
    std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream rollup("/proc/" + std::to_string(p) + "/smaps_rollup");
    std::string line;
    long kib = 0;
    while (std::getline(rollup, line)) {
      if (line.starts_with("Pss:")) {
        kib = std::stol(line.substr(4));
        break;
      }
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, " %s:%.1f", name.c_str(), static_cast<double>(kib) / 1024.0);
    out << buf;
  }
  return out.str();
}

std::size_t tree_size() {
  std::vector<pid_t> pids;
  descendants(::getpid(), pids);
  return pids.size();
}

// The real clock, counting the time spent in the bridge's fixed waits and sampling memory at each poll.
class MeasuringClock final : public shell::Clock {
 public:
  time_point now() override { return real_.now(); }
  void sleep_for(std::chrono::milliseconds d) override {
    real_.sleep_for(d);
    slept_ += d;
    if (d == std::chrono::milliseconds(500)) peak_ = std::max(peak_, tree_pss_kib());
  }
  void reset() {
    slept_ = {};
    peak_ = 0;
  }
  std::chrono::milliseconds slept() const { return slept_; }
  long peak() const { return peak_; }

 private:
  shell::RealClock real_;
  std::chrono::milliseconds slept_{};
  long peak_ = 0;
};

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char **argv) {
#ifndef QUENLARK_ORIGIN_FROM_ENV
  std::fprintf(stderr, "bridge_request needs a build with -DQUENLARK_ORIGIN_FROM_ENV=ON\n");
  return 2;
#endif
  int requests = 50;
  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (std::from_chars(arg.data(), arg.data() + arg.size(), requests).ptr != arg.data() + arg.size() ||
        requests < 1) {
      std::fprintf(stderr, "usage: bridge_request [number of requests]\n");
      return 2;
    }
  }
  const qt_fixture::ScratchHome home("quenlark-bridge-bench");
  auto standin = qt_fixture::start_standin();
  if (!standin) {
    std::fprintf(stderr, "stand-in: %s\n", standin.error().c_str());
    return 1;
  }
  (void)standin->control("POST", "/sessions", R"({"token":"bench-session"})");

  qt_fixture::prepare_process();
  static int qt_argc = 1;
  static char name[] = "bridge_request";
  static char *qt_argv[] = {name, nullptr};
  QApplication application(qt_argc, qt_argv);

  MeasuringClock clock;
  shell::InlineRuntime runtime;
  int status = 0;
  {
    qt_fixture::ProgramShell program(clock, runtime);
    shell::QtShell &qt_shell = program.shell();
    shell::App &app = program.app();
    (void)qt_shell.make_accessory();

    // The session cookie goes into the shared profile from a page of the stand-in's origin.
    shell::WindowOptions o;
    o.label = "session";
    o.content = shell::WindowContent::url(substack::web_url("/sign-in"));
    o.focused = false;
    (void)qt_shell.build_window(o);
    // The shell runs the script once the page is there.
    (void)qt_shell.evaluate_script(
        "session", "document.cookie = 'substack.sid=bench-session; path=/'; location.hash = 'set';");
    wait_until([&] { return qt_shell.current_url("session").value_or("").ends_with("#set"); }, 10000);
    (void)qt_shell.close("session");
    wait_until([] { return false; }, 5000);
    const long baseline = tree_pss_kib();
    std::printf("baseline (engine started, no window): PSS %.1f MiB, %zu processes\n", mib(baseline),
                tree_size());

    long after_first = 0;
    for (int i = 1; i <= requests; ++i) {
      clock.reset();
      const auto t0 = std::chrono::steady_clock::now();
      const auto r = off_ui([&] {
        return substack::webview_request(app, "GET", "/api/v1/feed/drafts?limit=50", std::nullopt, 60);
      });
      const auto wall =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      if (!r) {
        std::fprintf(stderr, "request %d failed: %s\n", i, r.error().c_str());
        status = 1;
        break;
      }
      wait_until([] { return false; }, 2000);  // let the closed window's renderer go
      const long after = tree_pss_kib();
      if (i == 1) after_first = after;
      if (i <= 3 || i % 5 == 0 || i == requests) {
        std::printf(
            "request %3d: wall %5lld ms = fixed waits %5lld ms + ours %4lld ms | PSS while open %.1f MiB "
            "(%+.1f), after close %.1f MiB (%+.1f over baseline, %+.1f since request 1), %zu processes\n",
            i, static_cast<long long>(wall.count()), static_cast<long long>(clock.slept().count()),
            static_cast<long long>((wall - clock.slept()).count()), mib(clock.peak()),
            mib(clock.peak() - baseline), mib(after), mib(after - baseline), mib(after - after_first),
            tree_size());
        std::printf("             processes (MiB):%s\n", tree_breakdown().c_str());
        std::fflush(stdout);
      }
    }
    qt_shell.shutdown();
  }
  standin->stop();
  return status;
}
