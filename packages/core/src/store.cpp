/*
 * Stores notes as .md files in a queue folder and an archive folder under the home directory.
 * There is no index: a lookup by id scans and parses the queue again, and an update then rereads
 * the file it found, changes the frontmatter and replaces the file. Publishing marks a note
 * through the status setters, and archiving moves its file into a folder named by month. The
 * folders are the shared state and other writers may touch them between two steps, so a file that
 * disappears on the way is skipped or reported as not found rather than treated as a fault.
 */
#include "quenlark_core/store.hpp"

#include <date/date.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "file_access.hpp"
#include "quenlark_core/time.hpp"

namespace quenlark_core {
namespace fs = std::filesystem;
using file_access::errno_message;
using file_access::ReadFailure;

namespace {

constexpr std::string_view invalid_utf8_message = "stream did not contain valid UTF-8";
constexpr std::string_view note_not_found = "Note not found";

// Length of the well-formed UTF-8 sequence at `i`, or 0 when there is none; `*bad` then receives the length
// of the maximal ill-formed subpart, which lossy decoding replaces by a single U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t *bad) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  std::size_t need = 0;
  // Limits for the second byte alone. They shut out overlong forms after 0xE0 and 0xF0, surrogates
  // after 0xED, and values above 0x10FFFF after 0xF4.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  // k counts the bytes accepted so far, the lead included. For 0xE2 0x82 0x41 it stops at 2, so
  // those two bytes form one bad part and 0x41 is read afresh.
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const unsigned char c = byte(i + k);
    if (c < lo || c > hi) break;
    // Bytes after the second have the full continuation range again.
    lo = 0x80;
    hi = 0xBF;
  }
  if (k > need) return need + 1;
  *bad = k;
  return 0;
}

}  // namespace

// Empty text is valid. The check stops at the first malformed sequence.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Note files are mostly ASCII; skip eight such bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t block;
      // memcpy reads the eight bytes without requiring alignment. The mask below tests the top bit
      // of each, which is clear for ASCII.
      std::memcpy(&block, s.data() + i, 8);
      if (block & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The skipping loop can end exactly at the end of the text, where utf8_sequence would read a
    // byte that is not there.
    if (i >= s.size()) break;
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(s, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

std::string lossy_utf8(std::string_view s) {
  // Valid text is copied as it is. Otherwise the result can be longer than the input, since one
  // bad byte turns into the three bytes of U+FFFD.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(s, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

// The extension is what follows the last dot, unless nothing precedes that dot (".md" has none).
bool has_md_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // The comparison is case-sensitive: "a.md" counts, "a.MD" does not.
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "md";
}

struct DirCloser {
  void operator()(DIR *dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

void print_skipping(std::string_view path, std::string_view error) {
  // The line is assembled first and written with one call, so a message from another thread does
  // not land in its middle.
  std::string line = "Skipping ";
  line.append(path).append(": ").append(error).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The text of a note file, read into `buffer`.
std::expected<std::string_view, ReadFailure> read_note_text(int dir_fd, const char *path,
                                                            std::string &buffer) {
  auto read = file_access::read_note_bytes(dir_fd, path, buffer);
  if (!read) return std::unexpected(std::move(read.error()));
  // The count returned by the read sets the length, not buffer.size(). The view points into
  // `buffer` and is good only until the buffer is used for the next file.
  const std::string_view text(buffer.data(), *read);
  if (!is_valid_utf8(text)) return std::unexpected(ReadFailure{false, std::string(invalid_utf8_message)});
  return text;
}

// Tells the caller which step of a scan failed, so that it can put its own wording in front of the
// message.
enum class ScanFailure { open_dir, entry, read_file };

// Appends the notes among the entries of `dir` whose extension is "md", and, when `paths` is given, the
// real path of each note's file: the note's filePath is only its text form, and two names can share one.
// Errors carry the text the caller prefixes: for open_dir and entry the system's message, for read_file
// the complete "Failed to read" text.
std::expected<void, std::pair<ScanFailure, std::string>> scan_note_dir(const fs::path &dir,
                                                                       std::vector<NoteFile> &notes,
                                                                       std::vector<fs::path> *paths,
                                                                       std::vector<std::string> *unreadable) {
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle) return std::unexpected(std::pair{ScanFailure::open_dir, errno_message(errno)});
  // This descriptor belongs to the directory stream and is closed with it, so it must not be
  // closed separately or used after `handle` is gone.
  const int dir_fd = ::dirfd(handle.get());
  std::string full;
  std::string buffer;
  full.reserve(dir.native().size() + 32);
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It
    // has to be cleared on each pass because the work in the loop body may set it.
    errno = 0;
    const dirent *entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(std::pair{ScanFailure::entry, errno_message(errno)});
      break;
    }
    const std::string_view name = entry->d_name;
    if (!has_md_extension(name)) continue;
    full.assign(dir.native()).append("/").append(name);
    auto text = read_note_text(dir_fd, entry->d_name, buffer);
    // Removed by another writer after the folder was read: it is simply no longer in the queue.
    if (!text && text.error().vanished) continue;
    std::string path_text = lossy_utf8(full);
    // A file that cannot be read ends the whole scan with an error, whereas one that reads but
    // does not parse is just reported and skipped below.
    if (!text)
      return std::unexpected(
          std::pair{ScanFailure::read_file, "Failed to read " + path_text + ": " + text.error().message});
    // The path text moves into the note rather than being copied by parse_note.
    auto note = parse_note(*text, {});
    if (!note) {
      // Print before the path text is moved into the list; afterwards it would be empty or
      // unspecified.
      print_skipping(path_text, note.error());
      if (unreadable != nullptr) unreadable->push_back(std::move(path_text));
      continue;
    }
    note->filePath = std::move(path_text);
    notes.push_back(std::move(*note));
    // Added only together with a note, so that paths[i] belongs to notes[i], on which
    // list_notes_with_paths depends. This holds if both vectors start out with equal length.
    if (paths != nullptr) paths->emplace_back(full);
  }
  return {};
}

// Any failure of stat counts as absent, not just a missing file.
bool path_exists(const fs::path &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A note file that another writer removed after the listing found it.
bool is_gone(int err, const fs::path &path) {
  struct stat st {};
  // ENOENT from rename can also mean a missing target folder, so the path itself is checked. lstat
  // does not follow links, so a dangling link still counts as present. The caller must pass a
  // saved error number, since this call overwrites errno.
  return err == ENOENT && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::expected<std::vector<NoteFile>, std::string> list_queue(std::vector<fs::path> *paths,
                                                             std::vector<std::string> *unreadable = nullptr) {
  const fs::path dir = queue_dir();
  std::vector<NoteFile> notes;
  // A queue folder that does not exist yet means an empty queue, not an error.
  if (!path_exists(dir)) return notes;
  auto scanned = scan_note_dir(dir, notes, paths, unreadable);
  if (!scanned) {
    auto &[kind, message] = scanned.error();
    // The first two kinds bring only the system's message and get their prefix here; read_file
    // already carries its complete text.
    switch (kind) {
      case ScanFailure::open_dir:
        return std::unexpected("Failed to read queue dir: " + message);
      case ScanFailure::entry:
        return std::unexpected("Dir entry error: " + message);
      case ScanFailure::read_file:
        return std::unexpected(std::move(message));
    }
  }
  return notes;
}

// get_note, with the real path of the note's file.
std::expected<ListedNote, std::string> find_note(std::string_view id) {
  // Takes the first note with this id in the order readdir gives. A file that fails to read makes
  // the lookup fail even if it belongs to another note.
  auto notes = list_notes_with_paths();
  if (!notes) return std::unexpected(std::move(notes.error()));
  for (auto &listed : *notes)
    if (listed.note.frontmatter.id == id) return std::move(listed);
  return std::unexpected(std::string(note_not_found));
}

std::expected<void, std::string> unlink_note_file(const fs::path &path) {
  if (::unlink(path.c_str()) == 0) return {};
  // Saved at once, because is_gone makes a system call of its own before the message is built.
  const int err = errno;
  if (is_gone(err, path)) return std::unexpected(std::string(note_not_found));
  return std::unexpected("Failed to delete note file: " + errno_message(err));
}

// The note in the file at `path` as it is now; "Note not found" when the file is gone or no longer carries
// `id`, so a write meant for one file never lands in a file that has taken its place.
std::expected<NoteFile, std::string> reread_note(const fs::path &path, std::string_view id) {
  std::string buffer;
  auto text = read_note_text(AT_FDCWD, path.c_str(), buffer);
  if (!text && text.error().vanished) return std::unexpected(std::string(note_not_found));
  if (!text) return std::unexpected("Failed to read note: " + text.error().message);
  auto note = parse_note(*text, path_to_text(path));
  // Here a note that does not parse is an error, while a scan would have skipped it.
  if (!note) return std::unexpected(std::move(note.error()));
  if (note->frontmatter.id != id) return std::unexpected(std::string(note_not_found));
  return note;
}

// Reads, changes and replaces in one go. `change` sees only the frontmatter, and the file is
// rendered anew from the parsed note, so the body is written back trimmed. If the file is gone by
// the time it is replaced, the caller gets "Note not found".
std::expected<void, std::string> update_note_at(const fs::path &path, std::string_view id, auto &&change) {
  auto note = reread_note(path, id);
  if (!note) return std::unexpected(std::move(note.error()));
  change(note->frontmatter);
  auto rendered = write_note(*note);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  if (auto written = file_access::replace_existing_file(path, *rendered); !written) {
    if (written.error().gone) return std::unexpected(std::string(note_not_found));
    return std::unexpected("Failed to write note: " + written.error().message);
  }
  return {};
}

// The listing supplies only the path; update_note_at reads the note again, so the change applies
// to the file's present state and not to the copy from the scan.
std::expected<void, std::string> update_note(std::string_view id, auto &&change) {
  auto found = find_note(id);
  if (!found) return std::unexpected(std::move(found.error()));
  return update_note_at(found->path, id, change);
}

// Without an error text the former one stays, except that pending clears it, even one passed in
// the same call. Each change to posted stamps the current time, from which archive_file later
// picks the month.
void change_status(NoteFrontmatter &fm, NoteStatus status, std::optional<std::string> error) {
  fm.status = status;
  if (error) fm.error = std::move(*error);
  if (status == NoteStatus::pending) {
    fm.error.reset();
  } else if (status == NoteStatus::posted) {
    fm.postedAt = now_utc_rfc3339();
  }
}

// Sets the status together with the id and hash, so a single replacement of the file stores all
// three.
void mark_scheduled(NoteFrontmatter &fm, std::int64_t substack_id, std::string_view content_hash) {
  fm.status = NoteStatus::scheduled;
  fm.substackId = substack_id;
  fm.contentHash = std::string(content_hash);
}

std::string month_dir_name(const Instant &instant) {
  // Adds the instant's own offset, so the month is that of its wall clock: 2024-02-01T00:30+02:00
  // is still January in UTC but goes into 2024-02.
  const auto local = date::local_days{} + (instant.utc + instant.offset).time_since_epoch();
  const date::year_month_day ymd{date::floor<date::days>(local)};
  std::array<char, 16> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%04d-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()));
  return buffer.data();
}

std::string format_id(std::uint32_t id) {
  // Eight hex digits and the terminating zero. Small values are padded, so 255 becomes "000000ff"
  // and ids have a fixed width.
  std::array<char, 9> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%08x", static_cast<unsigned>(id));
  return buffer.data();
}

}  // namespace

// Meant for messages and for filePath. Replaced bytes cannot be recovered, so a file has to be
// opened through its fs::path and not through this text.
std::string path_to_text(const fs::path &path) { return lossy_utf8(path.native()); }

// Three outcomes: true when the file was created, false when the name is already taken, and an
// error text for the rest.
std::expected<bool, std::string> create_file_exclusive(const fs::path &path, std::string_view content) {
  auto created = file_access::create_new_file(path, content);
  if (created) return true;
  if (created.error().first == EEXIST) return false;
  return std::unexpected(std::move(created.error().second));
}

std::expected<std::string, std::string> read_file_bytes(const fs::path &path, std::size_t max_bytes) {
  std::string bytes;
  auto read = file_access::read_regular(AT_FDCWD, path.c_str(), bytes, max_bytes);
  if (!read) return std::unexpected(std::move(read.error().message));
  // Cuts the buffer down to the bytes actually read, as it may be longer than that.
  bytes.resize(*read);
  return bytes;
}

std::expected<std::string, std::string> read_text_file(const fs::path &path, std::size_t max_bytes) {
  auto text = read_file_bytes(path, max_bytes);
  // A failed read is passed on as it is; the UTF-8 check applies only to text that arrived.
  if (text && !is_valid_utf8(*text)) return std::unexpected(std::string(invalid_utf8_message));
  return text;
}

std::expected<void, std::string> write_file_atomic(const fs::path &path, std::string_view content,
                                                   unsigned mode) {
  return file_access::write_file(path, content, mode);
}

// A non-empty HOME wins over the user database. The lookup runs on each call, so a changed HOME
// takes effect with the next one.
fs::path base_dir() {
  if (const char *home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return fs::path(home) / ".veltmarsh";
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when there is no fixed limit, hence the starting size. The loop below
  // doubles the buffer for as long as the entry does not fit.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd *result = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == ERANGE)
    buffer.resize(buffer.size() * 2);
  // `result` stays null when the user has no entry or the lookup fails. The text it points to
  // lives in `buffer`, so the path is built before returning.
  if (result != nullptr && result->pw_dir != nullptr && *result->pw_dir != '\0')
    return fs::path(result->pw_dir) / ".veltmarsh";
  // Without a home directory there is no data directory, so nothing the program does can work.
  std::fputs("Could not find home directory\n", stderr);
  // _Exit skips the usual flushing of streams, so pending output is written out first.
  std::fflush(nullptr);
  std::_Exit(1);
}

fs::path queue_dir() { return base_dir() / "queue"; }
fs::path archive_dir() { return base_dir() / "archive"; }

std::expected<std::vector<NoteFile>, std::string> list_notes() { return list_queue(nullptr); }

// Pairs both vectors by index, relying on scan_note_dir to append a path for each note it keeps.
std::expected<std::vector<ListedNote>, std::string> list_notes_with_paths() {
  std::vector<fs::path> paths;
  auto notes = list_queue(&paths);
  if (!notes) return std::unexpected(std::move(notes.error()));
  std::vector<ListedNote> listed;
  listed.reserve(notes->size());
  for (std::size_t i = 0; i < notes->size(); ++i)
    listed.push_back(ListedNote{std::move((*notes)[i]), std::move(paths[i])});
  return listed;
}

// Unlike list_notes, it also hands back the paths of files that did not parse; these are still
// printed as skipped.
std::expected<QueueListing, std::string> list_notes_and_unreadable() {
  QueueListing listing;
  auto notes = list_queue(nullptr, &listing.unreadable);
  if (!notes) return std::unexpected(std::move(notes.error()));
  listing.notes = std::move(*notes);
  return listing;
}

// An unknown id is a success with an empty optional, whereas find_note turns it into an error.
std::expected<std::optional<NoteFile>, std::string> get_note(std::string_view id) {
  auto notes = list_notes();
  if (!notes) return std::unexpected(std::move(notes.error()));
  for (auto &note : *notes)
    if (note.frontmatter.id == id) return std::optional<NoteFile>(std::move(note));
  return std::optional<NoteFile>();
}

std::expected<void, std::string> set_note_status(std::string_view id, NoteStatus status,
                                                 std::optional<std::string> error) {
  // The lambda moves `error` away, so it may run only once; update_note_at calls it a single time.
  return update_note(id, [&](NoteFrontmatter &fm) { change_status(fm, status, std::move(error)); });
}

std::expected<void, std::string> set_note_scheduled(std::string_view id, std::int64_t substack_id,
                                                    std::string_view content_hash) {
  return update_note(id, [&](NoteFrontmatter &fm) { mark_scheduled(fm, substack_id, content_hash); });
}

// For callers that already hold the path: no scan of the queue is made, but the file must still
// carry `id`.
std::expected<void, std::string> set_note_status_at(const fs::path &path, std::string_view id,
                                                    NoteStatus status, std::optional<std::string> error) {
  return update_note_at(path, id, [&](NoteFrontmatter &fm) { change_status(fm, status, std::move(error)); });
}

std::expected<void, std::string> set_note_scheduled_at(const fs::path &path, std::string_view id,
                                                       std::int64_t substack_id,
                                                       std::string_view content_hash) {
  return update_note_at(path, id,
                        [&](NoteFrontmatter &fm) { mark_scheduled(fm, substack_id, content_hash); });
}

namespace {

// Moves the file at `source`, which holds `note`, into the month folder of its publication.
std::expected<std::string, std::string> archive_file(const fs::path &source, const NoteFile &note) {
  const std::string &date_text =
      note.frontmatter.postedAt ? *note.frontmatter.postedAt : note.frontmatter.createdAt;
  // A date that does not parse falls back to the current time, so the note is still filed under
  // some month.
  const Instant when = parse_rfc3339(date_text).value_or(to_local(clock_now()));
  const fs::path month_dir = archive_dir() / month_dir_name(when);

  std::error_code ec;
  // Has to come before the rename, which does not create folders. An existing folder is not an
  // error.
  fs::create_directories(month_dir, ec);
  if (ec) return std::unexpected("Failed to create archive dir: " + ec.message());

  const fs::path name = source.filename();
  if (name.empty()) return std::unexpected(std::string("Invalid file path"));
  const fs::path target = month_dir / name;
  // rename works only within one filesystem, so the queue and archive folders have to share one.
  // The file is moved as it stands and is not rendered again.
  if (::rename(source.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (is_gone(err, source)) return std::unexpected(std::string(note_not_found));
    return std::unexpected("Failed to archive note: " + errno_message(err));
  }
  return path_to_text(target);
}

}  // namespace

// Picks the month from the note that the scan has just parsed, so it needs no second read, unlike
// archive_note_at.
std::expected<std::string, std::string> archive_note(std::string_view id) {
  auto found = find_note(id);
  if (!found) return std::unexpected(std::move(found.error()));
  return archive_file(found->path, found->note);
}

std::expected<std::string, std::string> archive_note_at(const fs::path &path, std::string_view id) {
  // Read again for the id, and for the postedAt that the publication has just stamped.
  auto note = reread_note(path, id);
  if (!note) return std::unexpected(std::move(note.error()));
  return archive_file(path, *note);
}

// Can be called again at any time, since existing folders are left as they are.
std::expected<void, std::string> ensure_dirs() {
  std::error_code ec;
  fs::create_directories(queue_dir(), ec);
  if (ec) return std::unexpected("Failed to create queue dir: " + ec.message());
  fs::create_directories(archive_dir(), ec);
  if (ec) return std::unexpected("Failed to create archive dir: " + ec.message());
  return {};
}

std::expected<NoteFile, std::string> add_note(std::string_view scheduled_at, std::string_view body,
                                              const std::vector<std::string> &media) {
  if (auto dirs = ensure_dirs(); !dirs) return std::unexpected(std::move(dirs.error()));

  const SysNanos now = clock_now();
  const auto nanos = now.time_since_epoch().count();
  // Keeps the low 32 bits of the nanosecond count, which repeat about every 4.3 seconds. A clock
  // before the epoch gives 0.
  auto id = nanos < 0 ? std::uint32_t{0} : static_cast<std::uint32_t>(static_cast<std::uint64_t>(nanos));

  NoteFile note;
  note.frontmatter.scheduledAt = std::string(scheduled_at);
  note.frontmatter.status = NoteStatus::pending;
  note.frontmatter.media = media;
  // The offset of zero makes createdAt a UTC time whatever the machine's zone.
  note.frontmatter.createdAt = format_rfc3339(Instant{now, std::chrono::seconds{0}});
  note.content = std::string(body);

  const fs::path dir = queue_dir();
  // Two ids can agree (the id keeps only 32 bits of the clock): a taken name moves on to the next id
  // instead of replacing the note that holds it.
  for (std::uint64_t attempt = 0;; ++attempt, ++id) {
    note.frontmatter.id = format_id(id);
    const fs::path path = dir / (note.frontmatter.id + ".md");
    note.filePath = path_to_text(path);
    // Rendered anew on each pass, because the id is part of the text as well as of the file name.
    auto text = write_note(note);
    if (!text) return std::unexpected(std::move(text.error()));
    auto created = file_access::create_new_file(path, *text);
    if (created) return note;
    // Only a taken name leads to another try. The id wraps around at 32 bits, so after attempt
    // 0xFFFFFFFF each possible id has been tried once.
    if (created.error().first != EEXIST || attempt == 0xFFFFFFFFu)
      return std::unexpected("Failed to write note: " + created.error().second);
  }
}

std::expected<RemoveOutcome, std::string> remove_note(std::string_view id) {
  auto found = find_note(id);
  if (!found) return std::unexpected(std::move(found.error()));
  // A scheduled note is not deleted: its file stays in the queue with the status cancelling, and
  // the outcome says so. With any other status, cancelling included, the file is removed.
  if (found->note.frontmatter.status == NoteStatus::scheduled) {
    if (auto set = set_note_status(id, NoteStatus::cancelling); !set)
      return std::unexpected(std::move(set.error()));
    return RemoveOutcome{.removed = false, .cancelling = true};
  }
  if (auto deleted = unlink_note_file(found->path); !deleted)
    return std::unexpected(std::move(deleted.error()));
  return RemoveOutcome{.removed = true, .cancelling = false};
}

std::expected<void, std::string> delete_note_file(const fs::path &path) { return unlink_note_file(path); }

// Goes down exactly one level: it reads the .md files of each folder inside the archive, whatever
// that folder is called, and ignores files lying directly in the archive. A missing archive gives
// an empty list.
std::expected<std::vector<NoteFile>, std::string> list_archived_notes() {
  const fs::path dir = archive_dir();
  std::vector<NoteFile> notes;
  if (!path_exists(dir)) return notes;
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle) return std::unexpected("Failed to read archive dir: " + errno_message(errno));
  for (;;) {
    // Needed on each pass, since the stat call and the scan of a month folder below can leave
    // errno set.
    errno = 0;
    const dirent *entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected("Dir entry error: " + errno_message(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path month = dir / name;
    struct stat st {};
    // stat follows links, so a link to a folder is read like a folder. An entry that vanished
    // meanwhile is passed over.
    if (::stat(month.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Each month appends to the same vector. Notes that do not parse are only printed, because no
    // list for them is passed.
    auto scanned = scan_note_dir(month, notes, nullptr, nullptr);
    if (!scanned) {
      auto &[kind, message] = scanned.error();
      switch (kind) {
        case ScanFailure::open_dir:
          return std::unexpected("Failed to read " + path_to_text(month) + ": " + message);
        case ScanFailure::entry:
          return std::unexpected("Dir entry error: " + message);
        case ScanFailure::read_file:
          return std::unexpected(std::move(message));
      }
    }
  }
  return notes;
}

}  // namespace quenlark_core
