#pragma once
// How the store touches files: bounded, non-blocking reads of note files and whole-file writes through a
// temporary file beside the target. Internal to quenlark_core.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace quenlark_core::file_access {

std::string errno_message(int err);

// One note file may take this much; anything larger is not a note someone wrote (a sparse file, a device
// behind a link) and would only exhaust memory.
inline constexpr std::size_t max_note_bytes = std::size_t{64} << 20;

struct ReadFailure {
  bool vanished = false;  // the entry no longer exists: another writer removed it
  std::string message;
};

// Reads the regular file at `path` (relative to `dir_fd`, or AT_FDCWD) into the front of `buffer`, which
// keeps its size between calls so a listing allocates once; gives the number of bytes read. The open never
// blocks (a FIFO, a device or a socket fails at once with "Not a regular file"), and a file of more than
// `max_bytes` fails with "File too large (more than ...)" without being read.
std::expected<std::size_t, ReadFailure> read_regular(int dir_fd, const char *path, std::string &buffer,
                                                     std::size_t max_bytes);

inline std::expected<std::size_t, ReadFailure> read_note_bytes(int dir_fd, const char *path,
                                                               std::string &buffer) {
  return read_regular(dir_fd, path, buffer, max_note_bytes);
}

struct WriteFailure {
  bool gone = false;  // the file to replace no longer exists
  std::string message;
};

// The name of a temporary file for the target named `target_name` begins with this; a random suffix of
// 16 hexadecimal digits ends it. It starts with a dot and does not end in ".md", so no listing takes it
// for a note.
std::string temp_name_prefix(std::string_view target_name);

// Replaces the content of an existing file, never recreating one that another writer removed meanwhile
// (then `gone`). A symbolic link is written through; an existing file keeps its permission bits.
std::expected<void, WriteFailure> replace_existing_file(const std::filesystem::path &path,
                                                        std::string_view content);

// Creates or replaces the whole file (the public write_file_atomic).
std::expected<void, std::string> write_file(const std::filesystem::path &path, std::string_view content,
                                            unsigned mode);

// Puts a complete file at `target` only when no file of that name exists; the int is the errno of the
// failure where one applies (EEXIST: the name is taken), else 0.
std::expected<void, std::pair<int, std::string>> create_new_file(const std::filesystem::path &target,
                                                                 std::string_view content);

}  // namespace quenlark_core::file_access
