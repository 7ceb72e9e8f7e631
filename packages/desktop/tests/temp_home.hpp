/*
 * Gives each test an empty home directory under /tmp through HOME, and puts the earlier HOME back
 * before the next test.
 */
#pragma once
// A fresh HOME per test, so the data directory and Claude Desktop's folder are the test's own.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quenlark-desktop-test-XXXXXX";
    home_ = mkdtemp(pattern);
    if (const char *old = std::getenv("HOME")) old_home_ = old;
    setenv("HOME", home_.c_str(), 1);
    // When set, this variable takes precedence over HOME/.config by the XDG convention.
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    std::error_code ec;
    // A test may have removed permissions, and remove_all cannot empty a directory its owner may
    // not write.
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
