#pragma once
// The data directory, the note queue and the monthly archive.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlark_core/note.hpp"

namespace quenlark_core {

// $HOME/.veltmarsh. The home directory comes from HOME, else the password database; without one the
// process stops with "Could not find home directory".
std::filesystem::path base_dir();
std::filesystem::path queue_dir();
std::filesystem::path archive_dir();

std::expected<std::vector<NoteFile>, std::string> list_notes();
// A listed note with the real path of its file: filePath is only its text form, and two names that are not
// UTF-8 can share one.
struct ListedNote {
  NoteFile note;
  std::filesystem::path path;
};
// list_notes, each note with the path its file was found at.
std::expected<std::vector<ListedNote>, std::string> list_notes_with_paths();
// list_notes, and the paths of the note files it skipped because their front matter cannot be read: files
// that may still belong to a note.
struct QueueListing {
  std::vector<NoteFile> notes;
  std::vector<std::string> unreadable;
};
std::expected<QueueListing, std::string> list_notes_and_unreadable();
std::expected<std::optional<NoteFile>, std::string> get_note(std::string_view id);
std::expected<void, std::string> set_note_status(std::string_view id, NoteStatus status,
                                                 std::optional<std::string> error = std::nullopt);
std::expected<void, std::string> set_note_scheduled(std::string_view id, std::int64_t substack_id,
                                                    std::string_view content_hash);
std::expected<std::string, std::string> archive_note(std::string_view id);
// The same three writes for the file at `path`, the real path a listing found the note at, which must still
// carry `id`: of two files that carry one id, exactly the listed one is changed. A file that is gone, or
// that carries another id now, gives "Note not found"; no other file is ever touched.
std::expected<void, std::string> set_note_status_at(const std::filesystem::path &path, std::string_view id,
                                                    NoteStatus status,
                                                    std::optional<std::string> error = std::nullopt);
std::expected<void, std::string> set_note_scheduled_at(const std::filesystem::path &path, std::string_view id,
                                                       std::int64_t substack_id,
                                                       std::string_view content_hash);
std::expected<std::string, std::string> archive_note_at(const std::filesystem::path &path,
                                                        std::string_view id);
// Deletes the note file at `path`, the real path a listing found it at: of two files that carry one id,
// exactly the listed one ("Note not found" when it is gone already).
std::expected<void, std::string> delete_note_file(const std::filesystem::path &path);

// Operations only the tool server uses.
struct RemoveOutcome {
  bool removed = false;
  bool cancelling = false;
};
std::expected<void, std::string> ensure_dirs();
std::expected<NoteFile, std::string> add_note(std::string_view scheduled_at, std::string_view body,
                                              const std::vector<std::string> &media);
std::expected<RemoveOutcome, std::string> remove_note(std::string_view id);
std::expected<std::vector<NoteFile>, std::string> list_archived_notes();

// Puts a complete new file at `path` (through a temporary file, so no reader sees half of it) only when
// no file of that name exists: false when the name is taken; on failure the system's message.
std::expected<bool, std::string> create_file_exclusive(const std::filesystem::path &path,
                                                       std::string_view content);

// Path to text, bytes that are not valid UTF-8 replaced by U+FFFD.
std::string path_to_text(const std::filesystem::path &path);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// What read_file_bytes and read_text_file take at most unless the caller says otherwise.
inline constexpr std::size_t default_read_limit = std::size_t{64} << 20;

// Reads a whole regular file as bytes. The open never blocks: a FIFO, a device or a socket fails at once
// ("Not a regular file"), and a file larger than `max_bytes` fails unread ("File too large (more than
// ...)"); other failures give the system's message.
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path &path,
                                                        std::size_t max_bytes = default_read_limit);

// read_file_bytes, and the text must be UTF-8 (else the message for invalid UTF-8).
std::expected<std::string, std::string> read_text_file(const std::filesystem::path &path,
                                                       std::size_t max_bytes = default_read_limit);

// Replaces the whole content of `path` through a temporary file in the same directory (whose name never
// ends in ".md") and a rename, so a concurrent reader never sees half a file. On failure the error is the
// system's message; the target is left as it was. `mode` applies to a newly created file from the start
// (narrowed by the umask); an existing file keeps its permission bits. A symbolic link is written through.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path &path,
                                                   std::string_view content, unsigned mode = 0644);

}  // namespace quenlark_core
