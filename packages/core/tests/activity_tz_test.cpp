/*
 * Checks the activity log through its calls and through the raw bytes of activity.json. The
 * fixture gives a test a data directory and a clock pinned to 09:05 local time, so new entries
 * have a known prefix. Tests then add to, clear or damage the log and compare the decoded list,
 * the file or the error text. The newest entry comes first, and a failed write must leave the
 * earlier file as it was.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "quenlark_core/activity.hpp"
#include "quenlark_core/store.hpp"
#include "quenlark_core/time.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quenlark_core;
using namespace std::chrono_literals;
using quenlark_test::FileSizeLimit;
using ::testing::StartsWith;

const std::string dash = " \u2014 ";

class ActivityTest : public quenlark_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    fs::create_directories(data());
    pin_local(9, 5);
  }

  // Pins the clock to an hour and minute of the machine's own zone, whichever zone the test runs in.
  static void pin_local(int hour, int minute) {
    const LocalNanos reading{date::local_days{date::year{2024} / 11 / 5} + std::chrono::hours{hour} +
                             std::chrono::minutes{minute} + 30s};
    // A zone change can skip or repeat a local reading, so the test insists on one matching
    // instant before pinning it. The extra 30 seconds do not show in the log, which prints 09:05.
    const LocalResolution resolved = resolve_local(reading);
    ASSERT_EQ(resolved.kind, LocalKind::unique);
    quenlark_test::pin_clock(resolved.instant.utc);
  }

  fs::path log() const { return data() / "activity.json"; }
};

TEST_F(ActivityTest, FirstEntryStartsTheFileWithLocalTimeAndDash) {
  EXPECT_EQ(get_activity_log().value(), std::vector<std::string>{});
  ASSERT_TRUE(add_activity("Hello"));
  EXPECT_EQ(read(log()), "[\n  \"09:05" + dash + "Hello\"\n]");
  EXPECT_EQ(get_activity_log().value(), std::vector<std::string>{"09:05" + dash + "Hello"});

  pin_local(23, 59);
  ASSERT_TRUE(add_activity("Scheduled: \"Ein schöner Tag\""));
  EXPECT_EQ(read(log()),
            "[\n  \"23:59" + dash + "Scheduled: \\\"Ein schöner Tag\\\"\",\n  \"09:05" + dash + "Hello\"\n]");
}

// Twenty seeded entries plus one make twenty-one, so the oldest, e19, drops out: the new one lands
// at index 0, e0 moves to 1 and e18 ends at 19.
TEST_F(ActivityTest, KeepsTheNewestTwenty) {
  std::vector<std::string> entries;
  for (int i = 0; i < 20; ++i) entries.push_back("e" + std::to_string(i));
  write(log(), render_activity_log(entries));
  ASSERT_TRUE(add_activity("new"));
  const auto got = get_activity_log().value();
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.front(), "09:05" + dash + "new");
  EXPECT_EQ(got[1], "e0");
  EXPECT_EQ(got.back(), "e18");
}

TEST_F(ActivityTest, EscapesAreWrittenAndReadBack) {
  const std::string message = "line one\nline two \\ tab\t bell\x07 del\x7f";
  ASSERT_TRUE(add_activity(message));
  EXPECT_EQ(read(log()), "[\n  \"09:05" + dash + "line one\\nline two \\\\ tab\\t bell\\u0007 del\x7f\"\n]");
  EXPECT_EQ(get_activity_log().value(), std::vector<std::string>{"09:05" + dash + message});
}

TEST_F(ActivityTest, DamagedLogFailsToReadAndIsReplacedByTheNextAddition) {
  struct Case {
    const char *name;
    std::string content;
    std::string error_start;
  };
  const Case cases[] = {
      {"not JSON", "[\"a\",", "Failed to parse activity log: "},
      {"an object", "{\"a\": \"b\"}", "Failed to parse activity log: "},
      {"numbers", "[1, 2]", "Failed to parse activity log: "},
      {"invalid UTF-8", "[\"caf\xE9\"]", "Failed to read activity log: stream did not contain valid UTF-8"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Overwriting the file here discards the fresh entry of the previous case, so each case starts
    // from damage alone.
    write(log(), c.content);
    auto got = get_activity_log();
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error(), StartsWith(c.error_start));
    EXPECT_GT(got.error().size(), std::string("Failed to parse activity log: ").size());
    ASSERT_TRUE(add_activity("fresh"));
    EXPECT_EQ(get_activity_log().value(), std::vector<std::string>{"09:05" + dash + "fresh"});
  }
}

TEST_F(ActivityTest, ClearWritesAnEmptyArray) {
  ASSERT_TRUE(add_activity("one"));
  ASSERT_TRUE(clear_activity_log());
  EXPECT_EQ(read(log()), "[]");
  EXPECT_EQ(get_activity_log().value(), std::vector<std::string>{});
  EXPECT_EQ(render_activity_log({}), "[]");
}

TEST_F(ActivityTest, Failures) {
  const std::string missing = std::strerror(ENOENT);
  fs::remove_all(data());
  EXPECT_EQ(add_activity("x").error(), "Failed to write activity log: " + missing);
  EXPECT_EQ(clear_activity_log().error(), "Failed to write activity log: " + missing);
  EXPECT_FALSE(fs::exists(data()));  // the data directory is not created here

  // A directory at the log's path makes the read fail with EISDIR. It is removed again so that the
  // next check can show that a failed serialization creates no file.
  fs::create_directories(log());
  EXPECT_EQ(get_activity_log().error(), std::string("Failed to read activity log: ") + std::strerror(EISDIR));
  fs::remove(log());

  EXPECT_THAT(add_activity("caf\xE9").error(), StartsWith("Failed to serialize activity log: "));
  EXPECT_FALSE(fs::exists(log()));

  write(log(), "[]");
  {
    // The two bytes of [] are written before the limit applies. The new log needs more than 4
    // bytes, so the write fails and the old contents must survive.
    FileSizeLimit limit(4);
    EXPECT_EQ(add_activity("a longer message").error(),
              std::string("Failed to write activity log: ") + std::strerror(EFBIG));
  }
  EXPECT_EQ(read(log()), "[]");
}

}  // namespace
