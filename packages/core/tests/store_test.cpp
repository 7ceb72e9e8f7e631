/*
 * Runs the note store against real files under a temporary home, from plain listing up to status
 * changes, archiving, adding and removal, and down to the bounded reads and atomic writes beneath
 * them. A typical test stages files, calls a store function, then checks both the returned value
 * or error text and what is left on disk. Error texts are mostly compared in full, so their
 * wording is part of what is tested. HOME, the clock, the umask and the file size limit are
 * process-wide, so a test sets them just before the calls that depend on them. Many checks list a
 * whole folder, which also catches a temporary file left behind.
 */
#include "quenlark_core/store.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "../src/file_access.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quenlark_core;
using quenlark_test::FileSizeLimit;
using quenlark_test::pin_clock;
using quenlark_test::utc;
using ::testing::StartsWith;

// `extra` lands just before the closing delimiter, so it has to be whole front-matter lines, each
// ending in a newline. The fixed createdAt lies in 2024-11, a month that tests about archiving can
// tell apart from the one in postedAt.
std::string note_text(const std::string &id, const std::string &status = "pending",
                      const std::string &extra = "", const std::string &body = "Hello") {
  return "---\nid: " + id + "\nscheduledAt: 2024-11-05T09:00:00+01:00\nstatus: " + status +
         "\nmedia: []\ncreatedAt: 2024-11-04T20:41:12+00:00\n" + extra + "---\n\n" + body + "\n";
}

// Expected causes are built from the C library's own text for an errno value, so the comparisons
// follow the platform's wording instead of fixing it here.
std::string message(int err) { return std::strerror(err); }

// `stat` follows symbolic links, so this gives the mode of the target. The struct starts zeroed:
// if the call fails the result is 0, which equals none of the modes the tests expect.
unsigned mode_of(const fs::path &path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A set takes the order of directory iteration, which is unspecified, out of the comparison. Dot
// files are included, and that is what makes a leftover temporary file visible.
std::set<std::string> names_in(const fs::path &dir) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Duplicates collapse in the set, so a test that cares how many notes came back has to check the
// size of the listing as well.
std::set<std::string> ids_of(const std::vector<NoteFile> &notes) {
  std::set<std::string> ids;
  for (const auto &note : notes) ids.insert(note.frontmatter.id);
  return ids;
}

class StoreTest : public quenlark_test::TempHome {
 protected:
  // Reads a note back through the store's own parser, so what tests see is the parsed form, with
  // the body trimmed. A function that returns a value cannot use ASSERT, hence the EXPECT and the
  // fallback to an empty NoteFile: the test goes on and its later checks fail too.
  NoteFile load(const fs::path &path) {
    auto note = parse_note(read(path), path.string());
    EXPECT_TRUE(note) << note.error();
    return note.value_or(NoteFile{});
  }
};

// ---- data directory ----

TEST_F(StoreTest, DirectoriesDeriveFromHome) {
  EXPECT_EQ(base_dir(), home_ / ".veltmarsh");
  EXPECT_EQ(queue_dir(), home_ / ".veltmarsh" / "queue");
  EXPECT_EQ(archive_dir(), home_ / ".veltmarsh" / "archive");

  ::setenv("HOME", "", 1);
  // An empty HOME counts the same as none: the base directory then comes from the password entry
  // of the real user ID.
  const passwd *pw = ::getpwuid(::getuid());
  if (pw == nullptr) GTEST_SKIP() << "this user has no password entry";
  EXPECT_EQ(base_dir(), fs::path(pw->pw_dir) / ".veltmarsh");
}

TEST(StoreDeathTest, NoHomeDirectoryStopsTheProcess) {
  // The fatal path needs both sources of a home to be missing. The superuser can get there by
  // changing to a user ID without an entry; an ordinary user qualifies only if it has no entry
  // already.
  if (::geteuid() != 0 && ::getpwuid(::getuid()) != nullptr)
    GTEST_SKIP() << "needs the superuser (to become a user without a password entry)";
  // The statement runs in a child process, so the changed environment and user ID do not reach the
  // other tests. Exit code 3 means the user could not be changed and 0 means base_dir returned;
  // both differ from the expected 1, so neither can pass by accident.
  EXPECT_EXIT(
      {
        ::unsetenv("HOME");
        if (::geteuid() == 0 && ::setuid(54321) != 0) std::_Exit(3);
        (void)base_dir();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "^Could not find home directory\n$");
}

// ---- listing ----

TEST_F(StoreTest, WithoutQueueDirectoryEverythingIsEmptyOrNotFound) {
  // A missing queue is a normal state and not an error: listing gives an empty list and lookup a
  // successful nullopt, while operations that need a note report it as not found.
  EXPECT_EQ(list_notes().value(), std::vector<NoteFile>{});
  EXPECT_EQ(get_note("a").value(), std::nullopt);
  EXPECT_EQ(set_note_status("a", NoteStatus::failed).error(), "Note not found");
  EXPECT_EQ(set_note_scheduled("a", 1, "h").error(), "Note not found");
  EXPECT_EQ(archive_note("a").error(), "Note not found");
  EXPECT_EQ(remove_note("a").error(), "Note not found");
  EXPECT_EQ(list_archived_notes().value(), std::vector<NoteFile>{});
  // None of the calls above may create the data directory as a side effect.
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(StoreTest, OnlyEntriesWithExtensionMdAreNotes) {
  write(queue() / "good.md", note_text("good"));
  // Each of these files holds a well-formed note, so only its name can keep it out. The match is
  // case-sensitive, and ".md" alone is a name without an extension by the rules of
  // std::filesystem.
  for (const char *name : {"x.MD", "x.md.bak", ".md", "x.txt", "md", ".good.md.tmp-1234"})
    write(queue() / name, note_text(name));
  fs::create_directories(queue() / "folder");

  auto notes = list_notes();
  ASSERT_TRUE(notes) << notes.error();
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_EQ((*notes)[0].frontmatter.id, "good");
  EXPECT_EQ((*notes)[0].content, "Hello");
  EXPECT_EQ((*notes)[0].filePath, (queue() / "good.md").string());
}

TEST_F(StoreTest, AnUnreadableNoteFileFailsTheWholeListing) {
  struct Case {
    const char *name;
    // The lambdas capture nothing so that they convert to this plain function pointer; they
    // therefore cannot use the fixture object and get the path as an argument.
    void (*make)(const fs::path &);
    std::string cause;
  };
  const Case cases[] = {
      {"subdirectory named like a note", [](const fs::path &p) { fs::create_directories(p); },
       message(EISDIR)},
      {"invalid UTF-8", [](const fs::path &p) { write(p, note_text("bad", "pending", "", "caf\xE9")); },
       "stream did not contain valid UTF-8"},
      // Only regular files within a cap are read, and the open never blocks (a FIFO is in the tool
      // server's tests: here it would hang the test program).
      {"link to a device", [](const fs::path &p) { fs::create_symlink("/dev/null", p); },
       "Not a regular file"},
      {"sparse file one byte over 64 MiB",
       [](const fs::path &p) {
         // Resizing an empty file gives it a length without writing the data. The cap is 64 *
         // 1048576 = 67108864 bytes, so this file of 67108865 is the smallest one that must be
         // refused.
         write(p, "");
         fs::resize_file(p, (std::uintmax_t{64} << 20) + 1);
       },
       "File too large (more than 64 MiB)"},
      {"dangling link", [](const fs::path &p) { fs::create_symlink("nowhere.md", p); }, message(ENOENT)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty queue, or the bad entry of the case before would still be
    // there and could be the one reported.
    fs::remove_all(queue());
    write(queue() / "good.md", note_text("good"));
    const fs::path bad = queue() / "x.md";
    c.make(bad);
    auto notes = list_notes();
    ASSERT_FALSE(notes);
    EXPECT_EQ(notes.error(), "Failed to read " + bad.string() + ": " + c.cause);
    // Lookup and update by id go through the listing, so one unreadable file makes them fail even
    // for a note that is itself in order. The error names the bad file, not the note asked for.
    EXPECT_EQ(get_note("good").error(), "Failed to read " + bad.string() + ": " + c.cause);
    EXPECT_EQ(set_note_status("good", NoteStatus::failed).error(),
              "Failed to read " + bad.string() + ": " + c.cause);
  }
}

TEST_F(StoreTest, QueueThatIsNoDirectoryFailsToOpen) {
  write(queue(), "not a directory");
  // Unlike a missing queue, which reads as empty, a queue path that exists but is no directory is
  // an error, and it comes before any search for the id.
  EXPECT_EQ(list_notes().error(), "Failed to read queue dir: " + message(ENOTDIR));
  EXPECT_EQ(archive_note("a").error(), "Failed to read queue dir: " + message(ENOTDIR));
}

TEST_F(StoreTest, MalformedNoteIsSkippedWithOneLineOnStderr) {
  write(queue() / "a.md", note_text("a"));
  write(queue() / "broken.md", "no front matter here\n");
  write(queue() / "b.md", note_text("b"));

  ::testing::internal::CaptureStderr();
  auto notes = list_notes();
  // The capture ends before the first ASSERT, because an early return from the test would
  // otherwise leave stderr captured for whatever runs next.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(notes) << notes.error();
  EXPECT_EQ(ids_of(*notes), (std::set<std::string>{"a", "b"}));
  // Full equality also shows that the two good notes print nothing. A file that can be read but
  // not parsed costs just itself, whereas one that cannot be read fails the listing.
  EXPECT_EQ(err, "Skipping " + (queue() / "broken.md").string() + ": Missing frontmatter delimiter\n");
}

TEST_F(StoreTest, DuplicateIdsActOnTheFirstInListingOrder) {
  write(queue() / "one.md", note_text("same", "pending", "", "one"));
  write(queue() / "two.md", note_text("same", "pending", "", "two"));
  // Which of the two comes first is up to the file system, so the test takes the order from a
  // listing instead of assuming that one.md leads.
  const auto listed = list_notes().value();
  ASSERT_EQ(listed.size(), 2u);
  const fs::path first = listed[0].filePath, second = listed[1].filePath;

  EXPECT_EQ(get_note("same").value()->filePath, first.string());
  ASSERT_TRUE(set_note_status("same", NoteStatus::failed, "boom"));
  EXPECT_EQ(load(first).frontmatter.status, NoteStatus::failed);
  EXPECT_EQ(load(second).frontmatter.status, NoteStatus::pending);

  // A rewrite may move the file within the listing on some file systems, so ask again.
  const auto relisted = list_notes().value();
  ASSERT_EQ(relisted.size(), 2u);
  EXPECT_TRUE(remove_note("same").value().removed);
  EXPECT_FALSE(fs::exists(relisted[0].filePath));
  EXPECT_TRUE(fs::exists(relisted[1].filePath));
}

// ---- updates ----

TEST_F(StoreTest, SetNoteStatusRules) {
  struct Case {
    const char *name;
    std::string extra;  // front-matter lines before the change
    NoteStatus status;
    // `error` is the argument passed to the call, while the two `want_` fields are what the file
    // must hold afterwards; nullopt there means that the key is absent.
    std::optional<std::string> error;
    std::optional<std::string> want_error;
    std::optional<std::string> want_posted_at;
  };
  const std::string posted_at = "postedAt: 2024-01-01T00:00:00+00:00\n";
  // Pending clears the stored error and ignores a given one. The other states tried here keep the
  // stored error unless new text is passed. Of these states, posted is the one that writes
  // postedAt, replacing an earlier value; the others leave it as it was.
  const Case cases[] = {
      {"pending drops a given error", "error: old\n", NoteStatus::pending, "new", std::nullopt, std::nullopt},
      {"pending drops the stored error", "error: old\n", NoteStatus::pending, std::nullopt, std::nullopt,
       std::nullopt},
      {"failed without text keeps the error", "error: old\n", NoteStatus::failed, std::nullopt, "old",
       std::nullopt},
      {"failed with text replaces it", "error: old\n", NoteStatus::failed, "Failed to upload: 500",
       "Failed to upload: 500", std::nullopt},
      {"scheduling keeps postedAt", posted_at, NoteStatus::scheduling, std::nullopt, std::nullopt,
       "2024-01-01T00:00:00+00:00"},
      {"posted stamps postedAt in UTC", "", NoteStatus::posted, std::nullopt, std::nullopt,
       "2024-11-05T08:00:00.500+00:00"},
      {"posted again replaces postedAt", posted_at, NoteStatus::posted, std::nullopt, std::nullopt,
       "2024-11-05T08:00:00.500+00:00"},
      {"posted with text sets both", "", NoteStatus::posted, "late", "late", "2024-11-05T08:00:00.500+00:00"},
  };
  // The last argument is in nanoseconds: 500'000'000 is half a second, which the stamp shows as
  // ".500", with three digits and not nine.
  pin_clock(utc(2024, 11, 5, 8, 0, 0, 500'000'000));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from status failed, so the rules are tried from one state and depend on the
    // target status alone.
    write(queue() / "n.md", note_text("n", "failed", c.extra));
    ASSERT_TRUE(set_note_status("n", c.status, c.error));
    const auto fm = load(queue() / "n.md").frontmatter;
    EXPECT_EQ(fm.status, c.status);
    EXPECT_EQ(fm.error, c.want_error);
    EXPECT_EQ(fm.postedAt, c.want_posted_at);
  }
}

TEST_F(StoreTest, SetNoteScheduledKeepsErrorAndPostedAt) {
  write(queue() / "n.md",
        note_text("n", "scheduling", "postedAt: 2024-01-01T00:00:00+00:00\nerror: earlier\n"));
  // Scheduling sets the status, the id and the hash and leaves the rest, unlike a change to
  // pending, which would drop the error. The negative id checks that the sign survives the trip
  // through the file.
  ASSERT_TRUE(set_note_scheduled("n", -812, "9f2b7c1e0a4d5e66"));
  const auto fm = load(queue() / "n.md").frontmatter;
  EXPECT_EQ(fm.status, NoteStatus::scheduled);
  EXPECT_EQ(fm.substackId, -812);
  EXPECT_EQ(fm.contentHash, "9f2b7c1e0a4d5e66");
  EXPECT_EQ(fm.error, "earlier");
  EXPECT_EQ(fm.postedAt, "2024-01-01T00:00:00+00:00");
}

TEST_F(StoreTest, UpdateRewritesInNormalFormAndKeepsPermissions) {
  // The input strays from the normal form on purpose: a YAML comment, an unknown key, no media
  // line, and a body with blank lines and indentation. An update parses and writes anew, so the
  // comment and `tags` are lost, `media: []` appears and the body is trimmed to "Hello".
  write(queue() / "n.md",
        "---\n# a comment\nid: n\ntags: [a, b]\nscheduledAt: 2024-11-05T09:00:00+01:00\nstatus: pending\n"
        "createdAt: 2024-11-04T20:41:12+00:00\n---\n\n\n  Hello  \n\n");
  fs::permissions(queue() / "n.md", fs::perms(0640));
  ASSERT_TRUE(set_note_status("n", NoteStatus::failed, "boom: 1"));
  // The error is quoted in the output because a colon followed by a space would otherwise be read
  // as a YAML mapping.
  EXPECT_EQ(read(queue() / "n.md"),
            "---\nid: n\nscheduledAt: 2024-11-05T09:00:00+01:00\nstatus: failed\nmedia: []\n"
            "createdAt: 2024-11-04T20:41:12+00:00\nerror: 'boom: 1'\n---\n\nHello\n");
  EXPECT_EQ(mode_of(queue() / "n.md"), 0640u);
  EXPECT_EQ(names_in(queue()), std::set<std::string>{"n.md"});  // no temporary file left behind
}

TEST_F(StoreTest, UpdateErrorsPassThrough) {
  // The file is re-read and re-parsed: a note that breaks between listing and update is not possible to stage
  // here, but a failing write is, even for the superuser.
  write(queue() / "n.md", note_text("n"));
  const std::string before = read(queue() / "n.md");
  {
    // The note is far longer than 16 bytes, so the write stops part-way. The limit belongs to the
    // block, which keeps it off the files written after it.
    FileSizeLimit limit(16);
    EXPECT_EQ(set_note_status("n", NoteStatus::failed, "x").error(),
              "Failed to write note: " + message(EFBIG));
    EXPECT_EQ(set_note_scheduled("n", 1, "h").error(), "Failed to write note: " + message(EFBIG));
  }
  // A failed update must leave the old note byte for byte and clean up its own temporary file, so
  // a caller can simply try again.
  EXPECT_EQ(read(queue() / "n.md"), before);
  EXPECT_EQ(names_in(queue()), std::set<std::string>{"n.md"});
}

TEST_F(StoreTest, UpdateWritesThroughASymbolicLink) {
  write(data() / "elsewhere" / "n.md", note_text("n"));
  fs::create_directories(queue());
  fs::create_symlink(data() / "elsewhere" / "n.md", queue() / "n.md");
  // Replacing the directory entry in the queue would turn the link into a regular file and leave
  // the real note stale. The update therefore has to resolve the link first and replace the file
  // it points to.
  ASSERT_TRUE(set_note_status("n", NoteStatus::failed, "boom"));
  EXPECT_TRUE(fs::is_symlink(queue() / "n.md"));
  EXPECT_EQ(load(data() / "elsewhere" / "n.md").frontmatter.error, "boom");
  EXPECT_EQ(names_in(queue()), std::set<std::string>{"n.md"});
  EXPECT_EQ(names_in(data() / "elsewhere"), std::set<std::string>{"n.md"});
}

// Two names that differ only in bytes that are not UTF-8 show the same text, but each is its own file.
TEST_F(StoreTest, FileNamesThatAreNotUtf8KeepTheirOwnFiles) {
  // The byte FF cannot occur in UTF-8, and EF BF BD is the encoding of U+FFFD, the replacement
  // character. Turning the first name into text thus gives exactly the second name, which is a
  // real file of its own here.
  const fs::path raw = queue() / "n\xFF.md", lookalike = queue() / "n\xEF\xBF\xBD.md";
  write(raw, note_text("first", "failed", "error: e\n"));
  write(lookalike, note_text("second", "failed", "error: e\n"));
  const auto listed = list_notes().value();
  ASSERT_EQ(listed.size(), 2u);
  // Both notes show the same filePath, so that text cannot tell which file is meant. The updates
  // below work only if the store keeps the raw path beside it.
  EXPECT_EQ(listed[0].filePath, lookalike.string());
  EXPECT_EQ(listed[1].filePath, lookalike.string());

  ASSERT_TRUE(set_note_status("first", NoteStatus::pending));
  EXPECT_EQ(load(raw).frontmatter.status, NoteStatus::pending);
  EXPECT_EQ(load(lookalike).frontmatter.status, NoteStatus::failed);

  write(queue() / "p\xFF.md", note_text("posted", "posted", "postedAt: 2024-11-05T10:00:00+00:00\n"));
  write(queue() / "p\xEF\xBF\xBD.md", note_text("other"));
  // The returned path is display text, with the replacement character in it, while the file is
  // moved under its original bytes. Opening the returned string would not find the note in this
  // case.
  EXPECT_EQ(archive_note("posted").value(), (archive() / "2024-11" / "p\xEF\xBF\xBD.md").string());
  EXPECT_TRUE(fs::exists(archive() / "2024-11" / "p\xFF.md"));
  EXPECT_TRUE(fs::exists(queue() / "p\xEF\xBF\xBD.md"));

  EXPECT_TRUE(remove_note("first").value().removed);
  EXPECT_FALSE(fs::exists(raw));
  EXPECT_TRUE(fs::exists(lookalike));
}

// Of two files whose names show as one text, the listing gives each its own path, and a deletion by that
// path takes exactly the listed file.
TEST_F(StoreTest, ListedPathsDeleteExactlyTheListedFile) {
  const fs::path raw = queue() / "n\xFF.md", lookalike = queue() / "n\xEF\xBF\xBD.md";
  write(raw, note_text("same", "scheduled"));
  write(lookalike, note_text("same", "cancelling"));
  const auto listed = list_notes_with_paths().value();
  ASSERT_EQ(listed.size(), 2u);
  // Both notes carry the same id and the same displayed path, and the order is not fixed, so the
  // status is what identifies the wanted one.
  const auto cancelling = std::ranges::find_if(
      listed, [](const ListedNote &n) { return n.note.frontmatter.status == NoteStatus::cancelling; });
  ASSERT_NE(cancelling, listed.end());
  EXPECT_EQ(cancelling->path, lookalike);
  EXPECT_EQ(cancelling->note.filePath, lookalike.string());

  ASSERT_TRUE(delete_note_file(cancelling->path));
  EXPECT_FALSE(fs::exists(lookalike));
  EXPECT_EQ(load(raw).frontmatter.status, NoteStatus::scheduled);
  // Deleting by path a file that is already gone gives the same error as an unknown id, not the
  // system's text for a missing file.
  EXPECT_EQ(delete_note_file(cancelling->path).error(), "Note not found");
}

// The writes by path change exactly the file they name, also when it is listed after a twin that carries
// the same id, and never a file that no longer carries that id.
TEST_F(StoreTest, WritesByPathChangeOnlyThatFile) {
  const fs::path one = queue() / "one.md", two = queue() / "two.md";
  write(one, note_text("same", "scheduled", "substackId: 1\n"));
  write(two, note_text("same", "pending"));
  // The bytes of the twin are kept so that later comparisons catch a rewrite that left its meaning
  // unchanged but not its form.
  const std::string one_text = read(one);

  ASSERT_TRUE(set_note_status_at(two, "same", NoteStatus::failed, "boom"));
  EXPECT_EQ(load(two).frontmatter.error, "boom");
  ASSERT_TRUE(set_note_scheduled_at(two, "same", 2, "hash"));
  EXPECT_EQ(load(two).frontmatter.status, NoteStatus::scheduled);
  EXPECT_EQ(load(two).frontmatter.substackId, 2);
  pin_clock(utc(2025, 3, 4, 5, 6, 7));
  ASSERT_TRUE(set_note_status_at(two, "same", NoteStatus::posted));
  const auto archived = archive_note_at(two, "same");
  ASSERT_TRUE(archived) << archived.error();
  // Filed by the postedAt the file holds now (createdAt is of 2024-11).
  EXPECT_EQ(*archived, (archive_dir() / "2025-03" / "two.md").string());
  EXPECT_EQ(read(one), one_text);

  // A file gone, or one that carries another id now: "Note not found", and the twin stays as it was.
  write(two, note_text("other", "pending"));
  EXPECT_EQ(set_note_status_at(two, "same", NoteStatus::failed).error(), "Note not found");
  EXPECT_EQ(set_note_scheduled_at(two, "same", 3, "h").error(), "Note not found");
  EXPECT_EQ(archive_note_at(two, "same").error(), "Note not found");
  // Two different causes are covered here: above, the file exists under another id; from here on
  // it does not exist at all. The last check makes sure that no failed call created it again.
  fs::remove(two);
  EXPECT_EQ(set_note_status_at(two, "same", NoteStatus::failed).error(), "Note not found");
  EXPECT_EQ(archive_note_at(two, "same").error(), "Note not found");
  EXPECT_EQ(read(one), one_text);
  EXPECT_FALSE(fs::exists(two));
}

// Files the programs read but do not own (a cookie, a cache, another program's settings, media an assistant
// named) are read only when they are regular files within the caller's cap, and never block.
TEST_F(StoreTest, BoundedReadsTakeOnlyRegularFilesWithinTheirCap) {
  struct Case {
    const char *name;
    void (*make)(const fs::path &);
    // Holding either the bytes or the error text lets one comparison serve both kinds of case, and
    // an empty file stays distinct from a failure.
    std::expected<std::string, std::string> bytes;
  };
  // The lambdas can use this without capturing it because it is a constant passed by value. The
  // limit is inclusive: 1024 bytes are returned in full and 1025 are refused.
  constexpr std::size_t cap = 1024;
  const Case cases[] = {
      {"file at the cap", [](const fs::path &p) { write(p, std::string(cap, 'x')); }, std::string(cap, 'x')},
      {"empty file", [](const fs::path &p) { write(p, ""); }, std::string()},
      {"one byte over the cap", [](const fs::path &p) { write(p, std::string(cap + 1, 'x')); },
       std::unexpected("File too large (more than 1 KiB)")},
      {"FIFO without a writer", [](const fs::path &p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       std::unexpected("Not a regular file")},
      {"link to an endless device", [](const fs::path &p) { fs::create_symlink("/dev/zero", p); },
       std::unexpected("Not a regular file")},
      {"directory", [](const fs::path &p) { fs::create_directories(p); }, std::unexpected(message(EISDIR))},
      {"missing", [](const fs::path &) {}, std::unexpected(message(ENOENT))},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = home_ / "file";
    // `remove_all` deletes a link itself and not its target, so the case that points at a device
    // leaves the device alone.
    fs::remove_all(path);
    c.make(path);
    EXPECT_EQ(read_file_bytes(path, cap), c.bytes);
  }
  // Text is the same read, then held to UTF-8; the default cap is the note files' own.
  write(home_ / "text", "caf\xE9");
  EXPECT_EQ(read_text_file(home_ / "text").error(), "stream did not contain valid UTF-8");
  write(home_ / "big", "");
  // `read_text_file` is called without a cap here, so the file is made one byte longer than the
  // default.
  fs::resize_file(home_ / "big", default_read_limit + 1);
  EXPECT_EQ(read_text_file(home_ / "big").error(), "File too large (more than 64 MiB)");
}

TEST_F(StoreTest, AHomeThatIsNotUtf8IsUsedByItsBytes) {
  const fs::path raw = home_ / "h\xFF", lookalike = home_ / "h\xEF\xBF\xBD";
  for (const auto &home : {raw, lookalike}) write(home / ".veltmarsh" / "queue" / "n.md", note_text("n"));
  ::setenv("HOME", raw.c_str(), 1);
  // A home passed through text and back would become the lookalike, and the note deleted would be
  // the wrong one.
  EXPECT_TRUE(remove_note("n").value().removed);
  EXPECT_FALSE(fs::exists(raw / ".veltmarsh" / "queue" / "n.md"));
  EXPECT_TRUE(fs::exists(lookalike / ".veltmarsh" / "queue" / "n.md"));
}

// Temporary files of writers that were killed before their rename: the next write into the folder removes
// those older than an hour, and only those of the store's own naming.
TEST_F(StoreTest, AWriteRemovesStaleTemporaryFilesOfItsFolder) {
  write(queue() / "n.md", note_text("n"));
  const auto hours_ago = [](int hours) {
    return fs::file_time_type::clock::now() - std::chrono::hours(hours);
  };
  const std::string stale = ".n.md.tmp-0123456789abcdef", fresh = ".x.md.tmp-fedcba9876543210";
  // Each name misses the temporary pattern in one respect: too few digits, no leading dot,
  // upper-case digits, or no likeness at all. All of them are made old below, so it is the name
  // that saves them.
  const std::set<std::string> kept_old = {".n.md.tmp-0123", "n.md.tmp-0123456789abcdef",
                                          ".n.md.tmp-0123456789ABCDEF", "notes.txt"};
  for (const auto &name : kept_old) write(queue() / name, "x");
  write(queue() / stale, "half a note");
  write(queue() / fresh, "a write in progress");
  // A directory whose name and age both fit the pattern must survive too, since the cleanup is for
  // files.
  fs::create_directories(queue() / ".d.md.tmp-0000000000000000");
  for (const auto &name : kept_old) fs::last_write_time(queue() / name, hours_ago(2));
  fs::last_write_time(queue() / stale, hours_ago(2));
  fs::last_write_time(queue() / ".d.md.tmp-0000000000000000", hours_ago(2));

  const std::set<std::string> before = names_in(queue());
  ASSERT_TRUE(list_notes());
  EXPECT_EQ(names_in(queue()), before);  // reading leaves them

  ASSERT_TRUE(set_note_status("n", NoteStatus::failed));
  std::set<std::string> after = before;
  after.erase(stale);
  EXPECT_EQ(names_in(queue()), after);

  // The target here is f.json while the stale file was made for n.md: the cleanup covers the whole
  // folder and is also part of the plain atomic write, not just of note updates.
  write(data() / stale, "x");
  fs::last_write_time(data() / stale, hours_ago(2));
  ASSERT_TRUE(write_file_atomic(data() / "f.json", "{}"));
  EXPECT_FALSE(fs::exists(data() / stale));
}

// Another writer's temporary file is aged by the file system's time, the one the folder's fresh files carry,
// not by this process's clock, which may run ahead of it. This test runs a second time with the clock four
// weeks ahead.
TEST_F(StoreTest, TemporaryFilesAreAgedByTheFileSystemsTime) {
  write(queue() / "n.md", note_text("n"));
  // The time stamp of a file just written gives the file system's idea of now, and the ages below
  // are set relative to it.
  const auto fresh = fs::last_write_time(queue() / "n.md");
  if (std::getenv("FAKETIME") != nullptr) {
    // Without this check a second run whose clock was not really shifted would pass and prove
    // nothing. Asking for 27 days instead of the full 28 leaves some room.
    ASSERT_GT(fs::file_time_type::clock::now(), fresh + std::chrono::days(27)) << "the clock is not ahead";
  }
  const std::string killed = ".n.md.tmp-0123456789abcdef", busy = ".x.md.tmp-fedcba9876543210";
  write(queue() / killed, "half a note");
  write(queue() / busy, "a write in progress");
  // 61 minutes and 1 minute lie on either side of the one-hour limit. Measured by a clock four
  // weeks ahead, both files would look weeks old and the busy one would be deleted as well.
  fs::last_write_time(queue() / killed, fresh - std::chrono::minutes(61));
  fs::last_write_time(queue() / busy, fresh - std::chrono::minutes(1));

  ASSERT_TRUE(set_note_status("n", NoteStatus::failed));
  EXPECT_FALSE(fs::exists(queue() / killed));
  EXPECT_TRUE(fs::exists(queue() / busy));
}

// A file system of `bytes` mounted over `where`, in a mount namespace of this process alone, so no one else
// sees it and it cannot outlive the process; unmounted at the end of the scope.
class SmallFileSystem {
 public:
  // The order matters: first a mount namespace of its own, then every mount in it made private,
  // then the tmpfs. Without the middle step the new mount could propagate to the namespace the
  // process came from. The chain stops at the first failure, so errno still belongs to that call,
  // and the test can skip with its text.
  SmallFileSystem(const fs::path &where, std::size_t bytes) : where_(where) {
    const std::string options = "size=" + std::to_string(bytes);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error_ = message(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallFileSystem() {
    // Unmounting depends on `mounted_` so that a failed construction does not detach something
    // that was there before. MNT_DETACH takes the mount out of the tree even if a file on it is
    // still open.
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same path a second time.
  SmallFileSystem(const SmallFileSystem &) = delete;
  SmallFileSystem &operator=(const SmallFileSystem &) = delete;

  bool mounted() const { return mounted_; }
  const std::string &error() const { return error_; }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string error_;
};

// A writer killed before its rename left a temporary file that filled the disk: the next write takes that
// space back before it needs it. While the file is younger than an hour it may be another writer's at work,
// so it stays and the write fails for want of space.
TEST_F(StoreTest, AWriteOnADiskThatAKilledWriterFilledGetsTheSpaceBack) {
  fs::create_directories(queue());
  // The folder has to exist before something can be mounted over it. The size is 256 * 1024 =
  // 262144 bytes, small enough to fill quickly in blocks of 4096. As a local, the mount is gone
  // before the fixture cleans up.
  const SmallFileSystem disk(queue(), std::size_t{256} << 10);
  if (!disk.mounted()) GTEST_SKIP() << "no file system of our own can be mounted here: " << disk.error();
  write(queue() / "n.md", note_text("n"));
  const auto fresh = fs::last_write_time(queue() / "n.md");
  const fs::path killed = queue() / ".n.md.tmp-0123456789abcdef";
  {
    const int fd = ::open(killed.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    // A short write still counts as progress, so the loop goes on until nothing more fits.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // Saved at once, because `close` may change errno.
    const int err = errno;
    ::close(fd);
    ASSERT_EQ(err, ENOSPC);
  }

  // The two update calls are the same and the disk is equally full for both; just the age of the
  // file moves from 59 to 61 minutes. That change alone must turn ENOSPC into success.
  fs::last_write_time(killed, fresh - std::chrono::minutes(59));
  EXPECT_EQ(set_note_status("n", NoteStatus::failed).error(), "Failed to write note: " + message(ENOSPC));
  EXPECT_EQ(names_in(queue()), (std::set<std::string>{"n.md", killed.filename().string()}));

  fs::last_write_time(killed, fresh - std::chrono::minutes(61));
  auto written = set_note_status("n", NoteStatus::failed);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(load(queue() / "n.md").frontmatter.status, NoteStatus::failed);
  EXPECT_EQ(names_in(queue()), std::set<std::string>{"n.md"});
}

// Long names are cut for the temporary name, never inside a UTF-8 character: a file system that checks
// names would refuse the half character, and with it every write of that note.
TEST(TemporaryNameTest, LongNamesAreCutAtACharacterBoundary) {
  // These characters take two, three and four bytes, so that a cut can fall at different places
  // inside a character.
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", face = "\xF0\x9F\x98\x80";
  const auto times = [](int count, const std::string &text) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
  };
  const struct {
    const char *what;
    std::string name, kept;
  } cases[] = {
      {"short", "n.md", "n.md"},
      {"long", std::string(250, 'n') + ".md", std::string(200, 'n')},
      {"cut at the 2nd byte", std::string(199, 'a') + e_acute + ".md", std::string(199, 'a')},
      {"cut at the 3rd byte", std::string(198, 'a') + euro + ".md", std::string(198, 'a')},
      {"cut at the 4th byte", std::string(197, 'a') + face + ".md", std::string(197, 'a')},
      {"character ends at the cut", std::string(198, 'a') + e_acute + "b.md",
       std::string(198, 'a') + e_acute},
      {"one ASCII letter first", "x" + times(120, e_acute) + ".md", "x" + times(99, e_acute)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // With 16 hex digits after it, as in the temporary names used above, the longest name is 1 +
    // 200 + 5 + 16 = 222 bytes, which fits the 255 that common Linux file systems allow.
    EXPECT_EQ(file_access::temp_name_prefix(c.name), "." + c.kept + ".tmp-");
  }
}

// ---- write_file_atomic ----

TEST_F(StoreTest, AtomicWriteModes) {
  // With no umask the requested mode reaches the file unchanged, so the first checks see what the
  // function itself does.
  const mode_t old_umask = ::umask(0);
  fs::create_directories(data());
  const fs::path secret = data() / "secret.json";
  ASSERT_TRUE(write_file_atomic(secret, "s", 0600));
  EXPECT_EQ(mode_of(secret), 0600u);
  EXPECT_EQ(read(secret), "s");

  const fs::path shared = data() / "shared.json";
  write(shared, "old");
  fs::permissions(shared, fs::perms(0640));
  ASSERT_TRUE(write_file_atomic(shared, "new", 0600));
  // The mode argument applies to new files; an existing file keeps the permissions it has, here
  // 0640 in spite of the 0600 asked for.
  EXPECT_EQ(mode_of(shared), 0640u);
  EXPECT_EQ(read(shared), "new");

  ::umask(077);
  const fs::path masked = data() / "masked.json";
  ASSERT_TRUE(write_file_atomic(masked, "m"));
  // No mode is passed, so the default applies, and the umask of 077 removes all group and other
  // bits from it.
  EXPECT_EQ(mode_of(masked), 0600u);
  ::umask(old_umask);

  // The name is 253 bytes long, which leaves no room for a temporary suffix unless the name is cut
  // first.
  const fs::path long_name = data() / (std::string(250, 'n') + ".md");
  ASSERT_TRUE(write_file_atomic(long_name, "long"));
  EXPECT_EQ(read(long_name), "long");
}

TEST_F(StoreTest, AtomicWriteThroughSymlinkAndOnFailure) {
  fs::create_directories(data() / "real");
  write(data() / "real" / "f.json", "old");
  fs::create_symlink(data() / "real" / "f.json", data() / "link.json");
  ASSERT_TRUE(write_file_atomic(data() / "link.json", "new"));
  EXPECT_TRUE(fs::is_symlink(data() / "link.json"));
  EXPECT_EQ(read(data() / "real" / "f.json"), "new");

  {
    FileSizeLimit limit(2);
    // The error is the bare system text; the prefix "Failed to write note: " seen in other tests
    // is added by the note functions.
    EXPECT_EQ(write_file_atomic(data() / "real" / "f.json", "much longer").error(), message(EFBIG));
  }
  EXPECT_EQ(read(data() / "real" / "f.json"), "new");
  EXPECT_EQ(names_in(data() / "real"), std::set<std::string>{"f.json"});
  // The atomic write does not create missing parent folders; a caller has to do that beforehand.
  EXPECT_EQ(write_file_atomic(data() / "missing" / "f.json", "x").error(), message(ENOENT));
}

// ---- archive ----

TEST_F(StoreTest, ArchiveFilesByTheMonthOfTheDateInItsOwnOffset) {
  struct Case {
    const char *name;
    std::string extra;
    std::string created_at;
    std::string month;
  };
  // The month is read off the date as written, without converting to UTC. 2024-11-30T23:30-05:00
  // is already December in UTC but is filed under 2024-11, and 2025-01-01T00:30+14:00 is still
  // December there but goes to 2025-01. A date that cannot be read falls back to the month of the
  // clock.
  const Case cases[] = {
      {"postedAt west of UTC late on the last day", "postedAt: 2024-11-30T23:30:00-05:00\n",
       "2024-01-01T00:00:00+00:00", "2024-11"},
      {"postedAt east of UTC early on the first day", "postedAt: 2025-01-01T00:30:00+14:00\n",
       "2024-01-01T00:00:00+00:00", "2025-01"},
      {"no postedAt uses createdAt", "", "2023-02-28T12:00:00Z", "2023-02"},
      {"unreadable postedAt is not replaced by createdAt", "postedAt: yesterday\n", "2023-02-28T12:00:00Z",
       "2024-07"},
      {"unreadable createdAt", "", "not a date", "2024-07"},
  };
  pin_clock(utc(2024, 7, 15, 12));  // mid-month: the local month is July in every zone
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "---\nid: n\nscheduledAt: x\nstatus: posted\ncreatedAt: '" + c.created_at +
                             "'\n" + c.extra + "---\n\nHi\n";
    write(queue() / "n.md", text);
    auto path = archive_note("n");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, (archive() / c.month / "n.md").string());
    // Archiving moves the file and does not rewrite it: the hand-made text lacks a media line, and
    // an update would have added one.
    EXPECT_EQ(read(*path), text);
    EXPECT_FALSE(fs::exists(queue() / "n.md"));
  }
}

TEST_F(StoreTest, ArchiveReplacesAFileOfTheSameName) {
  write(queue() / "n.md", note_text("n", "posted", "postedAt: 2024-11-05T10:00:00+00:00\n"));
  // An archived file of the same name is overwritten without an error.
  write(archive() / "2024-11" / "n.md", "older");
  ASSERT_EQ(archive_note("n").value(), (archive() / "2024-11" / "n.md").string());
  EXPECT_EQ(load(archive() / "2024-11" / "n.md").frontmatter.id, "n");
}

TEST_F(StoreTest, ArchiveFailures) {
  const std::string posted = "postedAt: 2024-11-05T10:00:00+00:00\n";
  write(queue() / "n.md", note_text("n", "posted", posted));

  write(archive(), "a file where the archive belongs");
  auto result = archive_note("n");
  EXPECT_THAT(result.error(), StartsWith("Failed to create archive dir: "));
  // The cause after the prefix is checked just for being present, not for its wording.
  EXPECT_GT(result.error().size(), std::string("Failed to create archive dir: ").size());
  fs::remove(archive());

  // A file cannot be renamed onto a directory, so the move fails after the month folder was found
  // in place, and the note has to remain in the queue.
  fs::create_directories(archive() / "2024-11" / "n.md" / "occupied");
  EXPECT_THAT(archive_note("n").error(), StartsWith("Failed to archive note: "));
  EXPECT_TRUE(fs::exists(queue() / "n.md"));
}

// ---- tool-server operations ----

TEST_F(StoreTest, AddNoteCreatesDirectoriesAndWritesThePendingNote) {
  pin_clock(utc(2024, 11, 4, 20, 41, 12, 512'904'000));
  auto note = add_note("2024-11-05T09:00:00+01:00", "\n\nHello there\n\n", {});
  ASSERT_TRUE(note) << note.error();
  EXPECT_TRUE(fs::is_directory(queue()));
  EXPECT_TRUE(fs::is_directory(archive()));

  // The id is the low 32 bits of the clock's nanoseconds since 1970, in lower-case hex:
  // 1730752872512904000 modulo 2^32 is 1344166720, which is 501e5b40.
  const fs::path path = queue() / "501e5b40.md";
  NoteFrontmatter want;
  want.id = "501e5b40";
  want.scheduledAt = "2024-11-05T09:00:00+01:00";
  want.createdAt = "2024-11-04T20:41:12.512904+00:00";
  EXPECT_EQ(note->frontmatter, want);
  // The returned note holds the body exactly as given, and the file holds it too. Reading the file
  // back trims it, so the two contents differ by the blank lines.
  EXPECT_EQ(note->content, "\n\nHello there\n\n");
  EXPECT_EQ(note->filePath, path.string());
  EXPECT_EQ(read(path),
            "---\nid: 501e5b40\nscheduledAt: 2024-11-05T09:00:00+01:00\nstatus: pending\nmedia: []\n"
            "createdAt: 2024-11-04T20:41:12.512904+00:00\n---\n\n\n\nHello there\n\n\n");
  EXPECT_EQ(load(path).content, "Hello there");

  // Neither the schedule text nor the media paths are checked: "tomorrow" is accepted, and the two
  // images do not exist. The media keep their order.
  auto with_media = add_note("tomorrow", "x", {"b.png", "/abs/a.png"});
  ASSERT_TRUE(with_media);
  EXPECT_EQ(load(with_media->filePath).frontmatter.media, (std::vector<std::string>{"b.png", "/abs/a.png"}));
}

TEST_F(StoreTest, AddNoteNeverReplacesANoteWhoseIdCollides) {
  struct Case {
    const char *name;
    quenlark_core::SysNanos clock;
    std::vector<std::string> ids;
  };
  // With the clock standing still each new note starts from the same id and moves up by one until
  // a name is free. The step after ffffffff is 00000000, and a time before 1970 counts as 0.
  const Case cases[] = {
      {"same reading", utc(2024, 11, 4, 20, 41, 12, 512'904'000), {"501e5b40", "501e5b41", "501e5b42"}},
      {"wraps past ffffffff",
       quenlark_core::SysNanos{std::chrono::nanoseconds{0xFFFFFFFFLL}},
       {"ffffffff", "00000000"}},
      {"before 1970", utc(1969, 12, 31, 23, 59, 59), {"00000000", "00000001"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(queue());
    pin_clock(c.clock);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      auto note = add_note("t", "body " + std::to_string(i), {});
      ASSERT_TRUE(note) << note.error();
      got.push_back(note->frontmatter.id);
    }
    EXPECT_EQ(got, c.ids);
    // The bodies are compared as well as the ids, since an overwritten note would still leave a
    // file under the expected name.
    for (std::size_t i = 0; i < c.ids.size(); ++i)
      EXPECT_EQ(load(queue() / (c.ids[i] + ".md")).content, "body " + std::to_string(i));
    EXPECT_EQ(names_in(queue()).size(), c.ids.size());
  }
}

TEST_F(StoreTest, AddNoteFailures) {
  write(data(), "a file where the data directory belongs");
  // ensure_dirs and add_note report the same error, and the queue is created before the archive,
  // as the next step shows.
  EXPECT_THAT(add_note("t", "b", {}).error(), StartsWith("Failed to create queue dir: "));
  EXPECT_THAT(ensure_dirs().error(), StartsWith("Failed to create queue dir: "));
  fs::remove(data());

  write(archive(), "a file where the archive belongs");
  EXPECT_THAT(add_note("t", "b", {}).error(), StartsWith("Failed to create archive dir: "));
  EXPECT_TRUE(fs::is_directory(queue()));  // what was done before the failure stays
  fs::remove(archive());

  {
    FileSizeLimit limit(16);
    EXPECT_EQ(add_note("t", "b", {}).error(), "Failed to write note: " + message(EFBIG));
  }
  // Neither a partial note nor a temporary file may remain, or the next listing could pick up half
  // a note.
  EXPECT_TRUE(names_in(queue()).empty());
}

TEST_F(StoreTest, RemoveNoteDependsOnTheState) {
  struct Case {
    const char *status;
    bool removed;
  };
  // Scheduled is the one state in which the file stays: it is marked cancelling instead. Removing
  // a note that is already cancelling deletes it. substackId is set in every case, so the status
  // decides and not the presence of that id.
  const Case cases[] = {{"pending", true}, {"scheduling", true}, {"scheduled", false}, {"posting", true},
                        {"posted", true},  {"failed", true},     {"cancelling", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    write(queue() / "n.md", note_text("n", c.status, "substackId: 7\n"));
    auto outcome = remove_note("n");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->removed, c.removed);
    EXPECT_EQ(outcome->cancelling, !c.removed);
    EXPECT_EQ(fs::exists(queue() / "n.md"), !c.removed);
    if (!c.removed) {
      EXPECT_EQ(load(queue() / "n.md").frontmatter.status, NoteStatus::cancelling);
      fs::remove(queue() / "n.md");
    }
  }
  EXPECT_EQ(remove_note("n").error(), "Note not found");
}

TEST_F(StoreTest, RemoveNoteFailures) {
  write(queue() / "s.md", note_text("s", "scheduled"));
  {
    FileSizeLimit limit(16);
    // Removing a scheduled note is a write, so it fails like an update. The pending note below
    // takes the other path, where the file is deleted.
    EXPECT_EQ(remove_note("s").error(), "Failed to write note: " + message(EFBIG));
  }
  if (!permissions_bind()) GTEST_SKIP() << "the superuser may delete from a read-only directory";
  write(queue() / "p.md", note_text("p"));
  // Deleting a file needs write permission on its folder, not on the file, so the folder is the
  // one made read-only.
  fs::permissions(queue(), fs::perms(0555));
  EXPECT_EQ(remove_note("p").error(), "Failed to delete note file: " + message(EACCES));
}

TEST_F(StoreTest, ListArchivedNotesWalksMonthFoldersOneLevelDeep) {
  EXPECT_EQ(list_archived_notes().value(), std::vector<NoteFile>{});
  // Files directly in the archive and files two folders down are left out. Folder names are not
  // checked for looking like a month, and a link to a folder is followed, which is why "b" and "c"
  // are found.
  write(archive() / "loose.md", note_text("loose"));
  write(archive() / "2024-11" / "a.md", note_text("a"));
  write(archive() / "2024-11" / "notes.txt", note_text("txt"));
  write(archive() / "2024-11" / "broken.md", "---\nid: [\n---\n");
  write(archive() / "2024-11" / "nested" / "deep.md", note_text("deep"));
  write(archive() / "anything" / "b.md", note_text("b"));
  fs::create_directories(data() / "elsewhere");
  write(data() / "elsewhere" / "c.md", note_text("c"));
  fs::create_directory_symlink(data() / "elsewhere", archive() / "linked");

  ::testing::internal::CaptureStderr();
  auto notes = list_archived_notes();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(notes) << notes.error();
  EXPECT_EQ(ids_of(*notes), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_THAT(
      err, StartsWith("Skipping " + (archive() / "2024-11" / "broken.md").string() + ": YAML parse error: "));
  // Whatever text the YAML parser supplies, one bad file must give exactly one line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(StoreTest, ListArchivedNotesFailures) {
  write(archive(), "not a directory");
  EXPECT_EQ(list_archived_notes().error(), "Failed to read archive dir: " + message(ENOTDIR));
  fs::remove(archive());

  const fs::path folder = archive() / "2024-11" / "x.md";
  fs::create_directories(folder);
  // As in the queue, a directory named like a note fails the whole listing, and the error gives
  // its path. It is removed afterwards so that it cannot hide the permission error tested next.
  EXPECT_EQ(list_archived_notes().error(), "Failed to read " + folder.string() + ": " + message(EISDIR));
  fs::remove(folder);

  if (!permissions_bind()) GTEST_SKIP() << "the superuser may read a folder without permissions";
  fs::permissions(archive() / "2024-11", fs::perms::none);
  EXPECT_EQ(list_archived_notes().error(),
            "Failed to read " + (archive() / "2024-11").string() + ": " + message(EACCES));
}

}  // namespace
