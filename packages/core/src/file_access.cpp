#include "file_access.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <system_error>

namespace quenlark_core::file_access {
namespace fs = std::filesystem;

std::string errno_message(int err) { return std::error_code(err, std::generic_category()).message(); }

namespace {

constexpr std::string_view not_regular_message = "Not a regular file";

// Temporary files are named "." + target name + ".tmp-" + 16 hexadecimal digits.
constexpr std::string_view temp_marker = ".tmp-";
constexpr std::size_t temp_suffix_digits = 16;
// A temporary file this old belongs to a writer that was killed before its rename.
constexpr std::chrono::hours stale_temp_age{1};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct DirCloser {
  void operator()(DIR *dir) const { closedir(dir); }
};

std::string random_suffix() {
  thread_local std::mt19937_64 engine{std::random_device{}() ^ static_cast<std::uint64_t>(::getpid()) << 32};
  std::array<char, temp_suffix_digits + 1> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%016llx", static_cast<unsigned long long>(engine()));
  return buffer.data();
}

bool is_own_temp_name(std::string_view name) {
  constexpr std::size_t tail = temp_marker.size() + temp_suffix_digits;
  if (name.size() < 2 + tail || name.front() != '.') return false;
  if (name.substr(name.size() - tail, temp_marker.size()) != temp_marker) return false;
  return std::ranges::all_of(name.substr(name.size() - temp_suffix_digits),
                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the temporary files that killed writers left in `dir`: those an hour older than `now`, a time the
// folder's own file system gave. The process's clock need not agree with the file times (a data directory
// that a server with another clock keeps, a clock set forward); judged by it, writers would take each
// other's fresh temporary files for stale ones. Runs on each write into the folder, before its content goes
// out, not on listings, so readers stay cheap; a failure here never fails the write.
void remove_stale_temps(const fs::path &dir, const timespec &now) {
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) return;
  const int dir_fd = ::dirfd(handle.get());
  const time_t cutoff = now.tv_sec - std::chrono::seconds(stale_temp_age).count();
  while (const dirent *entry = ::readdir(handle.get())) {
    if (!is_own_temp_name(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_mtime < cutoff)
      ::unlinkat(dir_fd, entry->d_name, 0);
  }
}

std::expected<void, std::string> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_message(errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A complete file beside `target` under a name no listing takes for a note. The caller renames or links
// it into place; on failure nothing is left behind.
std::expected<std::string, std::string> write_temp_beside(const fs::path &target, std::string_view content,
                                                          unsigned mode, bool exact_mode) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string base = temp_name_prefix(target.filename().native());
  for (int attempt = 0;; ++attempt) {
    const std::string temp = (dir / (base + random_suffix())).native();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
      if (errno == EEXIST && attempt < 16) continue;
      return std::unexpected(errno_message(errno));
    }
    // The file just created carries the file system's present time: the measure for the others' age. The
    // sweep comes before the content, so a disk that killed writers' files have filled gets that space back.
    struct stat created {};
    if (::fstat(fd, &created) == 0) remove_stale_temps(dir, created.st_mtim);
    auto result = write_all(fd, content);
    // The creation mode was narrowed by the umask; a replaced file keeps exactly the bits it had.
    if (result && exact_mode && ::fchmod(fd, static_cast<mode_t>(mode)) != 0)
      result = std::unexpected(errno_message(errno));
    if (::close(fd) != 0 && result) result = std::unexpected(errno_message(errno));
    if (!result) {
      ::unlink(temp.c_str());
      return std::unexpected(std::move(result.error()));
    }
    return temp;
  }
}

// Swaps the two names atomically; 0, or the errno of the failure.
int exchange_names(const std::string &a, const fs::path &b) {
#if defined(__linux__)
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
#elif defined(__APPLE__)
  if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0) return 0;
#else
  errno = ENOSYS;
#endif
  return errno;
}

std::string too_large_message(std::size_t max_bytes) {
  const bool mib = max_bytes >= (std::size_t{1} << 20) && max_bytes % (std::size_t{1} << 20) == 0;
  return "File too large (more than " + std::to_string(mib ? max_bytes >> 20 : max_bytes >> 10) +
         (mib ? " MiB)" : " KiB)");
}

}  // namespace

std::string temp_name_prefix(std::string_view target_name) {
  // Long names are cut so the temporary name stays within the file system's limit where the target's fits,
  // and at a character boundary: a file system that checks names refuses half a UTF-8 character. A cut
  // moves back over three continuation bytes at most, the most one character has.
  constexpr std::size_t kept = 200;
  std::size_t cut = std::min(target_name.size(), kept);
  const auto inside_character = [&](std::size_t at) {
    return at < target_name.size() && (static_cast<unsigned char>(target_name[at]) & 0xC0) == 0x80;
  };
  for (int back = 0; back < 3 && cut > 0 && inside_character(cut); ++back) --cut;
  std::string prefix = ".";
  prefix.append(target_name.substr(0, cut)).append(temp_marker);
  return prefix;
}

std::expected<std::size_t, ReadFailure> read_regular(int dir_fd, const char *path, std::string &buffer,
                                                     std::size_t max_bytes) {
  const auto fail = [](std::string message) {
    return std::unexpected(ReadFailure{false, std::move(message)});
  };
  const int fd = ::openat(dir_fd, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A link whose target is missing still stands in the folder: an unreadable entry, not a removed one.
    // Anything else under that name now was written after the open failed (a writer that removes and
    // re-creates a name): the file that was listed is gone all the same.
    struct stat st {};
    const bool vanished =
        err == ENOENT && (::fstatat(dir_fd, path, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode));
    return std::unexpected(ReadFailure{vanished, errno_message(err)});
  }
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_message(errno));
  if (S_ISDIR(st.st_mode)) return fail(errno_message(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(std::string(not_regular_message));
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return fail(too_large_message(max_bytes));
  // One byte more than the size fstat gave: a regular file that answers less than asked has ended, so the
  // usual file takes one read. A full answer means it grew meanwhile; read on, still held to the cap.
  std::size_t want = static_cast<std::size_t>(st.st_size) + 1;
  if (buffer.size() < want) buffer.resize(std::max<std::size_t>(want, 4096));
  std::size_t used = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data() + used, want - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_message(errno));
    }
    used += static_cast<std::size_t>(n);
    if (used < want) break;
    if (used > max_bytes) return fail(too_large_message(max_bytes));
    want = std::min(std::max(want * 2, std::size_t{4096}), max_bytes + 1);
    if (buffer.size() < want) buffer.resize(want);
  }
  return used;
}

std::expected<void, WriteFailure> replace_existing_file(const fs::path &path, std::string_view content) {
  const auto fail = [](int err) { return std::unexpected(WriteFailure{err == ENOENT, errno_message(err)}); };
  fs::path target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(errno);
  if (S_ISLNK(st.st_mode)) {
    // Writing through a symbolic link replaces the file it points to, as an in-place write would.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return fail(errno);
    target = resolved.get();
    if (::stat(target.c_str(), &st) != 0) return fail(errno);
  }
  auto temp = write_temp_beside(target, content, st.st_mode & 07777, true);
  if (!temp) return std::unexpected(WriteFailure{false, std::move(temp.error())});

  // A plain rename would bring back a file that another writer removed since it was read; swapping the two
  // names fails instead when the file is gone, and leaves the old text under the temporary name.
  int err = exchange_names(*temp, target);
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP) {
    // The file system cannot swap: the narrowest window left is a check just before a plain rename.
    err = ::lstat(target.c_str(), &st) == 0 && ::rename(temp->c_str(), target.c_str()) == 0 ? 0 : errno;
  }
  ::unlink(temp->c_str());
  if (err != 0) return fail(err);
  return {};
}

std::expected<void, std::string> write_file(const fs::path &path, std::string_view content, unsigned mode) {
  fs::path target = path;
  // Writing through a symbolic link replaces the file it points to, as an in-place write would.
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    const fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = resolved;
  }
  bool exact_mode = false;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
    exact_mode = true;
  }
  auto temp = write_temp_beside(target, content, mode, exact_mode);
  if (!temp) return std::unexpected(std::move(temp.error()));
  if (::rename(temp->c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp->c_str());
    return std::unexpected(errno_message(err));
  }
  return {};
}

std::expected<void, std::pair<int, std::string>> create_new_file(const fs::path &target,
                                                                 std::string_view content) {
  auto temp = write_temp_beside(target, content, 0666, false);
  if (!temp) return std::unexpected(std::pair{0, std::move(temp.error())});
  const int linked = ::link(temp->c_str(), target.c_str());
  const int err = errno;
  ::unlink(temp->c_str());
  if (linked == 0) return {};
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != ENOSYS)
    return std::unexpected(std::pair{err, errno_message(err)});

  // File systems without hard links: claim the name exclusively, then fill it.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::pair{errno, errno_message(errno)});
  auto result = write_all(fd, content);
  if (::close(fd) != 0 && result) result = std::unexpected(errno_message(errno));
  if (!result) {
    ::unlink(target.c_str());
    return std::unexpected(std::pair{0, std::move(result.error())});
  }
  return {};
}

}  // namespace quenlark_core::file_access
