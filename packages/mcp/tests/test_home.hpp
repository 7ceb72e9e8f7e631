/*
 * Gives a test a throwaway HOME and fills it with note files. A TempHome points HOME at a new
 * directory, so it must exist before the tested code looks for its data; its destructor deletes
 * the tree. write_note turns a NoteSpec into front matter and body and stores it under the id in
 * the given directory. HOME belongs to the whole process, so homes that overlap in time have to be
 * nested.
 */
#pragma once
// A fresh home directory per test, and note files written the way the desktop program leaves them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace mcp_test {

namespace fs = std::filesystem;

class TempHome {
 public:
  TempHome() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and path_ is
    // taken from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "quenlark-mcp-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
    if (const char *old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    // The overload with an error code reports failure without throwing, which matters inside a
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempHome(const TempHome &) = delete;
  TempHome &operator=(const TempHome &) = delete;

  const fs::path &path() const { return path_; }
  fs::path data() const { return path_ / ".veltmarsh"; }
  fs::path queue() const { return data() / "queue"; }
  fs::path archive() const { return data() / "archive"; }

 private:
  fs::path path_;
  std::optional<std::string> old_home_;
};

struct NoteSpec {
  std::string id;
  std::string scheduled_at = "2026-04-06T09:00:00+00:00";
  std::string status = "pending";
  std::string body = "Hello";
  std::vector<std::string> media = {};
  std::string extra = "";  // further front-matter lines, each ended by a line feed
};

inline std::string note_text(const NoteSpec &note) {
  std::string text =
      "---\nid: '" + note.id + "'\nscheduledAt: " + note.scheduled_at + "\nstatus: " + note.status + "\n";
  if (note.media.empty()) {
    text += "media: []\n";
  } else {
    text += "media:\n";
    for (const auto &m : note.media) text += "- " + m + "\n";
  }
  text += "createdAt: 2026-04-01T10:00:00+00:00\n" + note.extra + "---\n\n" + note.body + "\n";
  return text;
}

// Creates missing parent directories, so a test can write into a queue that does not exist yet.
inline void write_file(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_note(const fs::path &dir, const NoteSpec &note) {
  write_file(dir / (note.id + ".md"), note_text(note));
}

}  // namespace mcp_test
