// The queue commands against a real data directory under a temporary home.

#include "queue.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "quenlark_core/store.hpp"
#include "testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

// Checks the queue functions in four areas: the pure MIME type and base64 helpers, reading of
// media files, note calls passed on to the store, and the stats cache kept in stats.json. The
// fixture's tests talk to the code through real files: they write a file and read it back through
// a queue function, or call a queue function and compare the text on disk. The fixture does not
// create the data directory, so tests that need it make it first, and one test relies on its
// absence. The plain tests touch no files.
class QueueTest : public TempHome {
 protected:
  // Only builds the path and creates nothing. Sharing its name with the namespace is harmless: a
  // name before "::" is looked up among namespaces and types, so queue::get_media still finds the
  // namespace inside the fixture's tests.
  fs::path queue() const { return data_dir() / "queue"; }
};

struct ExtCase {
  const char *path;
  const char *mime;
};

// The extension is what follows the last dot of the last path component, compared without regard
// to case. So "archive.tar.png" is a PNG, while "dir.png/file" has no extension, and neither has
// ".png", whose only dot leads the name. Whatever is not recognised falls back to
// application/octet-stream.
TEST(MimeType, FromTheFileNamesExtension) {
  const ExtCase cases[] = {
      {"cover.PNG", "image/png"},
      {"a.jpeg", "image/jpeg"},
      {"b.JpG", "image/jpeg"},
      {"notes/pic.webp", "image/webp"},
      {"anim.gif", "image/gif"},
      {"photo.heic", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {".png", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"archive.tar.png", "image/png"},
      {"dir.png/file", "application/octet-stream"},
      {"x.png.bak", "application/octet-stream"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(queue::mime_for_ext(queue::extension_of(c.path)), c.mime) << c.path;
  }
}

// The short inputs cover each remainder modulo three: one byte left over gives two pads, two give
// one, none gives no padding. The bytes fb ff bf split into the six-bit values 62, 63, 62, 63,
// which gives "+/+/" and so tells the standard alphabet from the URL variant.
TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto &[plain, encoded] : cases) {
    const auto *p = reinterpret_cast<const unsigned char *>(plain.data());
    EXPECT_EQ(queue::base64_encode({p, plain.size()}), encoded) << plain;
  }
  // No line breaks, however long the input.
  const std::string big(100000, 'x');
  const auto encoded =
      queue::base64_encode({reinterpret_cast<const unsigned char *>(big.data()), big.size()});
  // Each started group of three bytes becomes four characters: 100000 bytes make 33334 groups, so
  // 133336 characters. An inserted line break would change this length as well.
  EXPECT_EQ(encoded.size(), (big.size() + 2) / 3 * 4);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
}

TEST_F(QueueTest, MediaPathsResolveAgainstTheQueueDirectory) {
  write_file(queue() / "cover.PNG", "png-bytes");
  write_file(queue() / "notes" / "pic.webp", "webp");
  // Lies outside the queue directory, so it can only be found if an absolute path is used as it
  // stands.
  const auto outside = home_ / "elsewhere" / "a.jpeg";
  write_file(outside, "jpeg");

  struct Case {
    std::string media;
    std::string data;
    std::string mime;
  } cases[] = {
      {"cover.PNG", "cG5nLWJ5dGVz", "image/png"},
      {"notes/pic.webp", "d2VicA==", "image/webp"},
      {outside.string(), "anBlZw==", "image/jpeg"},
  };
  for (const auto &c : cases) {
    const auto media = queue::get_media(c.media);
    // The value may be dereferenced only after this assertion, and the error text is evaluated
    // only when it fails.
    ASSERT_TRUE(media.has_value()) << media.error();
    EXPECT_EQ(media->data, c.data) << c.media;
    EXPECT_EQ(media->mimeType, c.mime) << c.media;
  }
  // Paths compare component by component, so this passes only if the ".." is kept: resolving joins
  // the paths and does not normalise them.
  EXPECT_EQ(queue::resolve_media_path("notes/../cover.PNG"), queue() / "notes/../cover.PNG");
  EXPECT_EQ(queue::resolve_media_path(outside.string()), outside);
}

// The byte 0x41 is padded with zero bits to the six-bit values 16 and 16, both "Q", and two pads
// fill the group. A name without an extension is still read, with the fallback type.
TEST_F(QueueTest, OneByteFileEncodesToFourCharactersWithTwoPads) {
  write_file(queue() / "one", "A");
  const auto media = queue::get_media("one");
  ASSERT_TRUE(media.has_value());
  EXPECT_EQ(media->data, "QQ==");
  EXPECT_EQ(media->mimeType, "application/octet-stream");
  EXPECT_EQ(queue::to_json(*media).dump(), R"({"data":"QQ==","mimeType":"application/octet-stream"})");
}

TEST_F(QueueTest, RawMediaKeepsEveryByte) {
  // The explicit length is needed because the data holds a zero byte: built from the literal
  // alone, the string would end after eight bytes and lose the last two.
  const std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
  write_file(queue() / "img.png", bytes);
  const auto raw = queue::get_media_raw("img.png");
  ASSERT_TRUE(raw.has_value()) << raw.error();
  EXPECT_EQ(std::string(raw->bytes.begin(), raw->bytes.end()), bytes);
  EXPECT_EQ(raw->mime, "image/png");
}

TEST_F(QueueTest, UnreadableMediaNamesTheResolvedPath) {
  // A directory whose name looks like an image shows that the extension alone does not make a path
  // readable.
  fs::create_directories(queue() / "folder.png");
  const auto missing = (queue() / "missing.png").string();
  const auto folder = (queue() / "folder.png").string();

  EXPECT_EQ(queue::get_media("missing.png").error(),
            "Failed to read media " + missing + ": No such file or directory");
  EXPECT_EQ(queue::get_media_raw("missing.png").error(),
            "Failed to read media " + missing + ": No such file or directory");
  EXPECT_EQ(queue::get_media_raw(folder).error(), "Failed to read media " + folder + ": Is a directory");

  // An assistant names media freely: what is no image file fails at once, without filling memory.
  const auto fifo = (queue() / "pipe.png").string();
  // Nobody writes to this pipe, so an ordinary blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto huge = (queue() / "huge.png").string();
  write_file(huge, "");
  // Growing the file sets its size to 67108865 bytes, one more than 64 MiB, without the test
  // having to write that much data.
  fs::resize_file(huge, (std::uintmax_t{64} << 20) + 1);
  const std::pair<std::string, std::string> odd[] = {
      {"/dev/zero", "Not a regular file"},
      {fifo, "Not a regular file"},
      {huge, "File too large (more than 64 MiB)"},
  };
  for (const auto &[path, cause] : odd) {
    EXPECT_EQ(queue::get_media_raw(path).error(), "Failed to read media " + path + ": " + cause);
    EXPECT_EQ(queue::get_media(path).error(), "Failed to read media " + path + ": " + cause);
  }
}

TEST_F(QueueTest, NoteForwardersReachTheStore) {
  ASSERT_TRUE(quenlark_core::ensure_dirs().has_value());
  const auto added = quenlark_core::add_note("2030-01-02T09:00:00+00:00", "Hello", {});
  ASSERT_TRUE(added.has_value()) << added.error();
  const auto id = added->frontmatter.id;

  // The result has two layers: the outer one says whether the lookup worked, the inner one whether
  // the note exists. An unknown id is therefore a success with nothing inside, unlike archiving or
  // changing the status of such an id, which gives an error.
  const auto none = queue::get_note("no-such-id");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(queue::set_note_status(id, quenlark_core::NoteStatus::failed, "boom").has_value());
  const auto note = queue::get_note(id);
  ASSERT_TRUE(note.has_value() && note->has_value());
  EXPECT_EQ((*note)->frontmatter.status, quenlark_core::NoteStatus::failed);
  EXPECT_EQ((*note)->frontmatter.error, "boom");

  ASSERT_TRUE(queue::archive_note(id).has_value());
  // An archived note can no longer be found by its id.
  EXPECT_FALSE(queue::get_note(id)->has_value());

  // Errors of the store pass through unchanged.
  EXPECT_EQ(queue::archive_note("no-such-id").error(), quenlark_core::archive_note("no-such-id").error());
  EXPECT_EQ(queue::set_note_status("no-such-id", quenlark_core::NoteStatus::pending, std::nullopt).error(),
            quenlark_core::set_note_status("no-such-id", quenlark_core::NoteStatus::pending).error());
}

TEST_F(QueueTest, StatsCacheIsAbsentUntilSaved) {
  // A missing stats.json counts as "nothing cached yet" and not as a read error.
  const auto none = queue::get_cached_stats();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(QueueTest, StatsCacheRoundTripsAsIndentedJsonInFieldOrder) {
  // Saving does not create the data directory, so it has to exist beforehand.
  fs::create_directories(data_dir());
  queue::StatsCache cache{.fetchedAt = "2025-01-02T03:04:05.000Z",
                          .userId = -42,
                          .notes = {{.id = 7,
                                     .body = "Hi \"there\" <b>",
                                     .date = "2025-01-01",
                                     .likes = 3,
                                     .restacks = 1,
                                     .comments = 0}}};
  ASSERT_TRUE(queue::save_stats_cache(cache).has_value());
  // Compared as exact text, which fixes the two-space indentation, the field order, the escaping
  // of quotes but not of angle brackets, and the absence of a final line break.
  EXPECT_EQ(read_file(data_dir() / "stats.json"),
            "{\n"
            "  \"fetchedAt\": \"2025-01-02T03:04:05.000Z\",\n"
            "  \"userId\": -42,\n"
            "  \"notes\": [\n"
            "    {\n"
            "      \"id\": 7,\n"
            "      \"body\": \"Hi \\\"there\\\" <b>\",\n"
            "      \"date\": \"2025-01-01\",\n"
            "      \"likes\": 3,\n"
            "      \"restacks\": 1,\n"
            "      \"comments\": 0\n"
            "    }\n"
            "  ]\n"
            "}");
  const auto back = queue::get_cached_stats();
  ASSERT_TRUE(back.has_value() && back->has_value());
  // The first star unwraps the result, the second the optional cache inside it.
  EXPECT_EQ(**back, cache);

  // A later save replaces the whole file.
  ASSERT_TRUE(queue::save_stats_cache({.fetchedAt = "later", .userId = 1, .notes = {}}).has_value());
  EXPECT_EQ(read_file(data_dir() / "stats.json"),
            "{\n  \"fetchedAt\": \"later\",\n  \"userId\": 1,\n  \"notes\": []\n}");
}

TEST_F(QueueTest, SavingWithoutADataDirectoryFails) {
  EXPECT_EQ(queue::save_stats_cache({}).error(), "Failed to write stats cache: No such file or directory");
  // A failed save must not leave the directory behind either.
  EXPECT_FALSE(fs::exists(data_dir()));
}

// Field problems have fixed messages, while for syntax, type and range errors only the prefix is
// fixed. The user id 9223372036854775808 is one above the largest signed 64-bit value and must be
// refused, not wrapped. Invalid UTF-8 counts as a failed read, not a failed parse.
TEST_F(QueueTest, MalformedCachesAreReportedAndLeftAlone) {
  constexpr const char *note = R"({"id":1,"body":"b","date":"d","likes":1,"restacks":2,"comments":3})";
  // Stops inside the open notes array, so each case that uses it supplies the note and the closing
  // brackets.
  const std::string valid_prefix = R"({"fetchedAt":"t","userId":5,"notes":[)";
  struct Case {
    std::string text;
    std::string error;  // exact text, or the prefix when `prefix_only`
    bool prefix_only = false;
  } cases[] = {
      {"{}", "Failed to parse stats cache: missing field `fetchedAt`"},
      {R"({"fetchedAt":"t","notes":[]})", "Failed to parse stats cache: missing field `userId`"},
      {R"({"fetchedAt":"t","userId":1})", "Failed to parse stats cache: missing field `notes`"},
      {R"({"fetchedAt":"t","userId":1,"userId":2,"notes":[]})",
       "Failed to parse stats cache: duplicate field `userId`"},
      {valid_prefix + R"({"id":1,"body":"b","date":"d","likes":1,"likes":1,"restacks":2,"comments":3}]})",
       "Failed to parse stats cache: duplicate field `likes`"},
      {valid_prefix + R"({"id":1,"body":"b","date":"d","likes":1,"comments":3}]})",
       "Failed to parse stats cache: missing field `restacks`"},
      {R"({"fetchedAt":"t","userId":1.5,"notes":[]})", "Failed to parse stats cache: ", true},
      {R"({"fetchedAt":"t","userId":9223372036854775808,"notes":[]})", "Failed to parse stats cache: ", true},
      {R"({"fetchedAt":"t","userId":"5","notes":[]})", "Failed to parse stats cache: ", true},
      {valid_prefix + R"({"id":1,"body":2,"date":"d","likes":1,"restacks":2,"comments":3}]})",
       "Failed to parse stats cache: ", true},
      {valid_prefix + note + "]} x", "Failed to parse stats cache: ", true},
      {"[]", "Failed to parse stats cache: ", true},
      {"", "Failed to parse stats cache: ", true},
      {std::string("{\"fetchedAt\":\"\xff\",\"userId\":1,\"notes\":[]}"),
       "Failed to read stats cache: ", true},
  };
  fs::create_directories(data_dir());
  for (const auto &c : cases) {
    write_file(data_dir() / "stats.json", c.text);
    const auto got = queue::get_cached_stats();
    ASSERT_FALSE(got.has_value()) << c.text;
    if (c.prefix_only) {
      EXPECT_TRUE(got.error().starts_with(c.error)) << c.text << " -> " << got.error();
      // The message must be longer than the prefix, so that some cause is given even where its
      // wording is left open.
      EXPECT_GT(got.error().size(), c.error.size()) << c.text;
    } else {
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
    // Reading must neither repair nor delete a bad cache.
    EXPECT_EQ(read_file(data_dir() / "stats.json"), c.text);
  }
}

TEST_F(QueueTest, CacheReaderAcceptsWhatTheFormatAllows) {
  const std::string texts[] = {
      // keys in any order, other keys ignored (duplicates inside them too), trailing white space
      R"({"notes":[{"views":9,"comments":3,"restacks":2,"likes":1,"date":"d","body":"b","id":1}],"extra":{"a":1,"a":2},
"userId":5,"fetchedAt":"t"} )"
      "\n",
      // a note as a list of its six values
      R"({"fetchedAt":"t","userId":5,"notes":[[1,"b","d",1,2,3]]})",
  };
  fs::create_directories(data_dir());
  // Both texts must give this same value. In the list form the position decides the field: id,
  // body, date, likes, restacks, comments.
  const queue::StatsCache expected{
      .fetchedAt = "t",
      .userId = 5,
      .notes = {{.id = 1, .body = "b", .date = "d", .likes = 1, .restacks = 2, .comments = 3}}};
  for (const auto &text : texts) {
    write_file(data_dir() / "stats.json", text);
    const auto got = queue::get_cached_stats();
    ASSERT_TRUE(got.has_value()) << text << " -> " << got.error();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, expected);
  }
}

TEST_F(QueueTest, CacheThatIsNoPlainFileOfItsSizeCannotBeRead) {
  const fs::path path = data_dir() / "stats.json";
  // Creates the data directory along with a directory in the place of stats.json. Removing the
  // latter leaves the parent for the pipe and the oversized file that follow at the same path.
  fs::create_directories(path);
  EXPECT_EQ(queue::get_cached_stats().error(), "Failed to read stats cache: Is a directory");
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(queue::get_cached_stats().error(), "Failed to read stats cache: Not a regular file");
  fs::remove(path);
  write_file(path, "");
  // One byte over the cache's limit of 32 MiB, which is half of what media files are allowed.
  fs::resize_file(path, (std::uintmax_t{32} << 20) + 1);
  EXPECT_EQ(queue::get_cached_stats().error(),
            "Failed to read stats cache: File too large (more than 32 MiB)");
}

// Works on JSON that is already parsed, so its errors carry the bare cause without the "Failed to
// parse stats cache: " prefix of the file reader. The smallest signed 64-bit user id must survive
// both directions unchanged.
TEST(StatsCacheJson, ReaderOfTheCommandArgument) {
  const auto ok = queue::stats_cache_from_json(
      nlohmann::json::parse(R"({"fetchedAt":"t","userId":-9223372036854775808,"notes":[]})"));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->userId, INT64_MIN);
  EXPECT_EQ(queue::stats_cache_from_json(nlohmann::json::parse(R"({"userId":1,"notes":[]})")).error(),
            "missing field `fetchedAt`");
  EXPECT_EQ(queue::to_json(*ok).dump(), R"({"fetchedAt":"t","userId":-9223372036854775808,"notes":[]})");
}

}  // namespace
