/*
 * Gives each test a home folder of its own: set-up makes a unique folder under /tmp and points
 * HOME at it, and tear-down deletes the folder and puts the former HOME back. A fixture that
 * overrides these two methods has to call them, set-up first, because data_dir() is built on the
 * folder made here.
 */
#pragma once
// A fresh HOME per test, so the data directory and Claude Desktop's folder are the test's own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quenlark-desktop-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    if (const char *old = std::getenv("HOME")) old_home_ = old;
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    std::error_code ec;
    // remove_all cannot empty a folder whose permissions a test took away. Errors go to ec, so
    // this step does not throw.
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all, ec);
    if (std::filesystem::exists(data_dir())) {
      std::filesystem::permissions(data_dir(), std::filesystem::perms::owner_all, ec);
    }
    std::filesystem::remove_all(home_, ec);
    if (!old_home_.empty()) setenv("HOME", old_home_.c_str(), 1);
  }
  std::filesystem::path data_dir() const { return home_ / ".veltmarsh"; }

  std::filesystem::path home_;
  std::string old_home_;
};

// Test files as raw bytes; writing makes the missing folders.
inline void write_file(const std::filesystem::path &path, const std::string &bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}
inline std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
