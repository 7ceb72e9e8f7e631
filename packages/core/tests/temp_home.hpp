#pragma once
// A fresh home directory per test, so the data directory under it starts empty, plus small file helpers.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "quenlark_core/time.hpp"

namespace quenlark_test {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char *home = std::getenv("HOME")) saved_home_ = home;
    std::string pattern = (std::filesystem::temp_directory_path() / "quenlark-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
  }

  void TearDown() override {
    quenlark_core::set_clock_for_testing({});
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    // Tests may take permissions away; give them back so the tree can go.
    for (auto it = std::filesystem::recursive_directory_iterator(home_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(home_, ec);
  }

  std::filesystem::path data() const { return home_ / ".veltmarsh"; }
  std::filesystem::path queue() const { return data() / "queue"; }
  std::filesystem::path archive() const { return data() / "archive"; }

  static void write(const std::filesystem::path &path, const std::string &text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  static std::string read(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Permission bits do not stop the superuser, so tests that rely on them skip themselves there.
  static bool permissions_bind() { return ::geteuid() != 0; }

  std::filesystem::path home_;

 private:
  std::optional<std::string> saved_home_;
};

// Caps the size of files this process may write, so a write fails with "File too large" even for the
// superuser. Nothing else may write files (a captured stderr, for one) while it is in force.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
  }
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = SIG_DFL;
};

// A UTC instant from its calendar parts, for pinning the clock.
inline quenlark_core::SysNanos utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
                                   long ns = 0) {
  using namespace std::chrono;
  return date::sys_days{date::year{y} / date::month{mo} / date::day{d}} + hours{h} + minutes{mi} +
         seconds{s} + nanoseconds{ns};
}

inline void pin_clock(quenlark_core::SysNanos at) {
  quenlark_core::set_clock_for_testing([at] { return at; });
}

}  // namespace quenlark_test
