// The tools in-process on a temporary home: catalogue, argument rules, result texts and error texts.

#include "tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "quenlark_core/time.hpp"
#include "test_home.hpp"

namespace {

using mcp_test::NoteSpec;
using mcp_test::TempHome;
using nlohmann::json;

// The catalogue as the client receives it, keys in byte order at every depth.
constexpr std::string_view expected_catalogue =
    R"j([{"annotations":{"destructiveHint":false,"idempotentHint":true,"readOnlyHint":true},)j"
    R"j("description":"List all notes currently in the queue, including their ID, status, scheduled time, and content preview.",)j"
    R"j("inputSchema":{"properties":{"include_archive":{"description":"Include archived notes (default false)","type":"boolean"}},"type":"object"},)j"
    R"j("name":"list_notes"},)j"
    R"j({"annotations":{"destructiveHint":false,"idempotentHint":true,"readOnlyHint":true},)j"
    R"j("description":"Show the full content of all scheduled notes, sorted by scheduled time.",)j"
    R"j("inputSchema":{"properties":{},"type":"object"},"name":"show_notes"},)j"
    R"j({"annotations":{"destructiveHint":false,"idempotentHint":false,"readOnlyHint":false},)j"
    R"j("description":"Add a note to the posting queue with an optional schedule time or time hint (morning, afternoon, evening, tomorrow, now).",)j"
    R"j("inputSchema":{"properties":{"at":{"description":"ISO 8601 datetime (e.g. 2026-04-06T09:00:00)","type":"string"},)j"
    R"j("content":{"description":"The text content of the note","type":"string"},)j"
    R"j("media":{"description":"Optional file paths for media attachments","items":{"type":"string"},"type":"array"},)j"
    R"j("when":{"description":"Time hint: morning | afternoon | evening | tomorrow | now","type":"string"}},)j"
    R"j("required":["content"],"type":"object"},"name":"add_note"},)j"
    R"j({"annotations":{"destructiveHint":true,"idempotentHint":true,"readOnlyHint":false},)j"
    R"j("description":"Remove a note from the queue permanently. If the note is already scheduled on Substack, it will be cancelled there too.",)j"
    R"j("inputSchema":{"properties":{"id":{"description":"The note ID to remove","type":"string"}},"required":["id"],"type":"object"},)j"
    R"j("name":"remove_note"},)j"
    R"j({"annotations":{"destructiveHint":false,"idempotentHint":true,"readOnlyHint":false},)j"
    R"j("description":"Reset a failed note back to pending so it will be retried on the next scheduler run.",)j"
    R"j("inputSchema":{"properties":{"id":{"description":"The note ID to retry","type":"string"}},"required":["id"],"type":"object"},)j"
    R"j("name":"retry_note"}])j";

// dump() without arguments writes no blanks or line feeds, so the whole catalogue is compared byte
// for byte, including key order.
TEST(Catalogue, ListsTheFiveToolsExactly) { EXPECT_EQ(tools::list().dump(), expected_catalogue); }

TEST(Render, IndentsTwoBlanksWithColonBlankAndCompactEmpties) {
  const json value = json::parse(R"({"b":[],"a":{},"c":[1,{"y":"\u00e9","x":null}]})");
  EXPECT_EQ(tools::render(value),
            "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    {\n      \"x\": null,\n      \"y\": "
            "\"\xC3\xA9\"\n    }\n  ]\n}");
}

// Each test gets its own empty home. The clock, by contrast, belongs to the process, so it is
// reset after each test; a pinned time would otherwise reach the tests that follow.
class ToolsTest : public ::testing::Test {
 protected:
  void TearDown() override { quenlark_core::set_clock_for_testing({}); }

  // Pins the clock to a local wall-clock reading of a day without clock changes in any zone.
  static quenlark_core::SysNanos pin_local(int hour, int minute) {
    using namespace std::chrono;
    // Local midnight of 10 June 2026 plus the given hour and minute. resolve_local turns this
    // reading into an instant, so the tests mean the same local hour in whatever time zone they
    // run.
    const auto local = quenlark_core::LocalNanos{
        date::local_days{date::year{2026} / 6 / 10}.time_since_epoch() + hours{hour} + minutes{minute}};
    const auto now = quenlark_core::resolve_local(local).instant.utc;
    // The instant is captured by value because the clock function is used after this function has
    // returned.
    quenlark_core::set_clock_for_testing([now] { return now; });
    return now;
  }

  // For calls that must succeed. The expectation is not fatal and error() is evaluated just when
  // it fails, so the test report carries the tool's message. The function then returns an empty
  // text, on which json::parse in the caller throws.
  static std::string ok(std::string_view name, const json &arguments) {
    auto result = tools::call(name, arguments);
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or("");
  }

  TempHome home;
};

// One failing call. The arguments are kept as JSON text so that a case can also pass something
// other than an object, such as null or an array.
struct ErrorCase {
  const char *tool;
  const char *arguments;  // JSON
  const char *error;
};

// ToolsTest already derives from the Test class, so the parameter is added through the interface
// alone. TestWithParam would bring in a second Test base.
class ToolErrors : public ToolsTest, public ::testing::WithParamInterface<ErrorCase> {};

// The planted note makes the cases about unknown ids meaningful: the queue is not empty, and still
// neither aaaa0002 nor AAAA0001 may match aaaa0001.
TEST_P(ToolErrors, AnswerTheExactText) {
  const auto &c = GetParam();
  mcp_test::write_note(home.queue(), NoteSpec{.id = "aaaa0001"});
  auto result = tools::call(c.tool, json::parse(c.arguments));
  ASSERT_FALSE(result.has_value()) << *result;
  EXPECT_EQ(result.error(), c.error);
}

// Tool names are matched exactly, with case and blanks. Arguments that are null or an array count
// as having no parameters, and a value of the wrong type counts as missing. An empty "at" is still
// a given time, so it fails although "when" is valid. Time hints are lowered but not trimmed:
// "SOON" is reported as "soon", while " morning" keeps its blank and is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ToolErrors,
    ::testing::Values(
        ErrorCase{"", "{}", "No tool name provided"}, ErrorCase{"nope", "{}", "Unknown tool: nope"},
        ErrorCase{"List_notes", "{}", "Unknown tool: List_notes"},
        ErrorCase{"list_notes ", "{}", "Unknown tool: list_notes "},
        ErrorCase{"add_note", "null", "Missing required parameter: content"},
        ErrorCase{"add_note", R"({"content":42})", "Missing required parameter: content"},
        ErrorCase{"add_note", R"(["content"])", "Missing required parameter: content"},
        ErrorCase{"add_note", R"({"content":"x","at":"2026-04-06 09:00"})",
                  R"(Invalid date: "2026-04-06 09:00")"},
        ErrorCase{"add_note", R"({"content":"x","at":"","when":"now"})", R"(Invalid date: "")"},
        ErrorCase{"add_note", R"({"content":"x","when":" morning"})",
                  "Unknown --when value: \" morning\". Use: morning, afternoon, evening, tonight, tomorrow, "
                  "monday\xE2\x80\x93sunday, now"},
        ErrorCase{"add_note", R"({"content":"x","when":"SOON"})",
                  "Unknown --when value: \"soon\". Use: morning, afternoon, evening, tonight, tomorrow, "
                  "monday\xE2\x80\x93sunday, now"},
        ErrorCase{"remove_note", "{}", "Missing required parameter: id"},
        ErrorCase{"remove_note", R"({"id":1})", "Missing required parameter: id"},
        ErrorCase{"remove_note", R"({"id":"aaaa0002"})", "Note not found"},
        ErrorCase{"retry_note", R"({"id":null})", "Missing required parameter: id"},
        ErrorCase{"retry_note", R"({"id":"AAAA0001"})", "Note not found"}));

// A missing queue is not an error for the reading tools. The last check matters because add_note
// does create directories, and a mere listing must not.
TEST_F(ToolsTest, EmptyOrMissingQueueListsAsEmptyArray) {
  for (const char *tool : {"list_notes", "show_notes"}) EXPECT_EQ(ok(tool, json::object()), "[]") << tool;
  EXPECT_EQ(ok("list_notes", {{"include_archive", true}}), "[]");
  EXPECT_FALSE(std::filesystem::exists(home.data()));  // reading never creates the data directory
}

// Times are compared as text, not as instants. The note n1 at 09:00+02:00 is 07:00 UTC and so the
// earliest, yet n2 comes first because "08:30" sorts before "09:00". The string "true" and the
// number 1 do not switch the archive on.
TEST_F(ToolsTest, ListSortsByTextAndAppendsTheArchiveOnlyForBooleanTrue) {
  mcp_test::write_note(home.queue(),
                       {.id = "n1", .scheduled_at = "2026-04-06T09:00:00+02:00", .body = "first"});
  mcp_test::write_note(home.queue(),
                       {.id = "n2", .scheduled_at = "2026-04-06T08:30:00+00:00", .body = "second"});
  mcp_test::write_note(
      home.archive() / "2026-04",
      {.id = "a1", .scheduled_at = "2026-04-06T08:30:00+00:00", .status = "posted", .body = "old"});
  // Archived notes are read from folders within the archive. A file lying directly in it has to be
  // passed over, not reported as an item.
  mcp_test::write_file(home.archive() / "stray.md", "not a folder");

  // Joins the ids in listed order with a blank after each, which is why the expected texts end in
  // one.
  const auto ids = [&](const json &arguments) {
    std::string out;
    for (const auto &item : json::parse(ok("list_notes", arguments)))
      out += item["id"].get<std::string>() + " ";
    return out;
  };
  EXPECT_EQ(ids(json::object()), "n2 n1 ");
  EXPECT_EQ(ids({{"include_archive", "true"}}), "n2 n1 ");
  EXPECT_EQ(ids({{"include_archive", 1}}), "n2 n1 ");
  // Equal texts keep queue before archive.
  EXPECT_EQ(ids({{"include_archive", true}}), "n2 a1 n1 ");
}

// The preview holds at most 100 characters, counted as code points. One hundred emoji take 400
// bytes and must stay whole; with 101 the last one is dropped. A cut by bytes would leave 25. The
// scheduled times are one second apart to fix the order of the items.
TEST_F(ToolsTest, SummaryItemsCarryPreviewAndMediaCount) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string hundred_emoji, hundred_one_emoji;
  for (int i = 0; i < 100; ++i) hundred_emoji += emoji;
  hundred_one_emoji = hundred_emoji + emoji;
  const std::string long_ascii = std::string(100, 'a') + std::string(50, 'b');

  mcp_test::write_note(home.queue(), {.id = "p1",
                                      .scheduled_at = "2026-01-01T00:00:01+00:00",
                                      .body = long_ascii,
                                      .media = {"a.png", "b.png"}});
  mcp_test::write_note(home.queue(),
                       {.id = "p2", .scheduled_at = "2026-01-01T00:00:02+00:00", .body = hundred_emoji});
  mcp_test::write_note(home.queue(),
                       {.id = "p3", .scheduled_at = "2026-01-01T00:00:03+00:00", .body = hundred_one_emoji});
  // Blank lines and blanks around the body are trimmed for the preview, so it reads "short".
  mcp_test::write_note(home.queue(), {.id = "p4",
                                      .scheduled_at = "2026-01-01T00:00:04+00:00",
                                      .status = "failed",
                                      .body = "\n\n  short  \n"});

  const std::string text = ok("list_notes", json::object());
  const json items = json::parse(text);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["preview"], std::string(100, 'a'));
  EXPECT_EQ(items[0]["media_count"], 2);
  EXPECT_EQ(items[1]["preview"], hundred_emoji);
  EXPECT_EQ(items[2]["preview"], hundred_emoji);
  EXPECT_EQ(items[3]["preview"], "short");
  EXPECT_EQ(items[3]["status"], "failed");
  // The start and the end of the text together pin the indentation and the key order of an item:
  // id, media_count, preview, scheduled_at, status.
  EXPECT_THAT(text, ::testing::StartsWith(
                        "[\n  {\n    \"id\": \"p1\",\n    \"media_count\": 2,\n    \"preview\": \"aaaa"));
  EXPECT_THAT(
      text, ::testing::EndsWith(
                "    \"scheduled_at\": \"2026-01-01T00:00:04+00:00\",\n    \"status\": \"failed\"\n  }\n]"));
}

// The statuses are in no sorted order and the dates run from 1 to 5 May, so the result can match
// the array just by sorting on time. The argument include_archive is passed although show_notes
// does not offer it, and it must have no effect.
TEST_F(ToolsTest, ShowListsEveryQueueStatusInFullButNoArchive) {
  const char *statuses[] = {"posted", "failed", "cancelling", "pending", "scheduling"};
  int n = 0;
  for (const char *status : statuses) {
    ++n;
    mcp_test::write_note(home.queue(), {.id = "s" + std::to_string(n),
                                        .scheduled_at = "2026-05-0" + std::to_string(n) + "T10:00:00+00:00",
                                        .status = status,
                                        .body = "Body " + std::to_string(n)});
  }
  mcp_test::write_note(home.archive() / "2026-04", {.id = "old", .status = "posted"});
  const json items = json::parse(ok("show_notes", {{"include_archive", true}}));
  ASSERT_EQ(items.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(items[i]["status"], statuses[i]);
  EXPECT_THAT(ok("show_notes", json::object()),
              ::testing::StartsWith(
                  "[\n  {\n    \"content\": \"Body 1\",\n    \"id\": \"s1\",\n    \"media\": [],\n"
                  "    \"scheduled_at\": \"2026-05-01T10:00:00+00:00\",\n    \"status\": \"posted\"\n  },"));
}

// An explicit time wins over the hint, so "garbage" is not even checked. The suffix Z is stored as
// +00:00, the content is trimmed, and the media entries 3 and null are dropped while the strings
// keep their order. show_notes then reads the same values back from the file.
TEST_F(ToolsTest, AddNoteWithExplicitUtcTimeStoresPlusZeroOffsetAndStringMedia) {
  const std::string text =
      ok("add_note", json::parse(R"({"content":"  Hello there\n","at":"2026-04-06T09:00:00Z",
                                                          "when":"garbage","media":["a.png",3,null,"b.png"]})"));
  // The id differs from run to run, so the pattern accepts eight lower-case hex digits and
  // captures them to find the file.
  const std::regex form(
      R"re(\{\n  "id": "([0-9a-f]{8})",\n  "scheduled_at": "2026-04-06T09:00:00\+00:00"\n\})re");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match, form)) << text;
  const std::string id = match[1];

  const std::string file = mcp_test::read_file(home.queue() / (id + ".md"));
  EXPECT_THAT(file,
              ::testing::HasSubstr(
                  "scheduledAt: 2026-04-06T09:00:00+00:00\nstatus: pending\nmedia:\n- a.png\n- b.png\n"));
  // Adding a note prepares the archive directory as well, although nothing is archived yet.
  EXPECT_TRUE(std::filesystem::is_directory(home.archive()));
  EXPECT_EQ(ok("show_notes", json::object()),
            "[\n  {\n    \"content\": \"Hello there\",\n    \"id\": \"" + id +
                "\",\n    \"media\": [\n      \"a.png\",\n      \"b.png\"\n    ],\n    \"scheduled_at\": "
                "\"2026-04-06T09:00:00+00:00\",\n    \"status\": \"pending\"\n  }\n]");
}

// The fraction and the offset come back as given, not converted to UTC or local time. Empty
// content is accepted here: the parameter has to be a string but may have no characters.
TEST_F(ToolsTest, AddNoteKeepsTheOffsetOfAnExplicitTime) {
  const json result = json::parse(ok("add_note", {{"content", ""}, {"at", "2026-04-06T09:00:00.250+05:00"}}));
  EXPECT_EQ(result["scheduled_at"], "2026-04-06T09:00:00.250+05:00");
}

// The chosen time varies, so the test checks a range: from 14:03 to 14:10 on the pinned day. The
// instants are compared in UTC, and the offset separately, because the stored time has to be
// written in local time.
TEST_F(ToolsTest, AddNoteWithoutTimeAtTwoPmPostsThreeToTenMinutesLater) {
  const auto now = pin_local(14, 0);
  const json result = json::parse(ok("add_note", {{"content", "soon"}}));
  const auto when = quenlark_core::parse_rfc3339(result["scheduled_at"].get<std::string>());
  ASSERT_TRUE(when.has_value());
  EXPECT_GE(when->utc - now, std::chrono::minutes(3));
  EXPECT_LE(when->utc - now, std::chrono::minutes(10));
  EXPECT_EQ(when->offset, quenlark_core::to_local(now).offset);
}

TEST_F(ToolsTest, AddNoteSearchesAroundTheQueuedNotesAndIgnoresUnreadableTimes) {
  const auto now = pin_local(12, 0);
  // Gives a time on the pinned day, counted from noon: at(18, 0, true) is now plus six hours. The
  // first 19 characters are the date and time down to the seconds, so cutting there drops the
  // offset.
  const auto at = [&](int hour, int minute, bool with_offset) {
    const auto t =
        quenlark_core::to_local(now + std::chrono::hours(hour - 12) + std::chrono::minutes(minute));
    std::string text = quenlark_core::format_rfc3339(t);
    return with_offset ? text : text.substr(0, 19);
  };
  // Gaps 17-18, 18-19 and 19-21: the last wins, its middle is 20:00. The note without an offset counts as
  // local; the one without seconds and the unreadable one are left out.
  mcp_test::write_note(home.queue(), {.id = "e1", .scheduled_at = at(18, 0, true)});
  mcp_test::write_note(home.queue(), {.id = "e2", .scheduled_at = at(19, 0, false)});
  // Sixteen characters end at the minutes, which makes the time unreadable. Were this note counted
  // at 20:00, it would split the two-hour gap and no gap would be longer than the others.
  mcp_test::write_note(home.queue(), {.id = "e3", .scheduled_at = at(20, 0, false).substr(0, 16)});
  mcp_test::write_note(home.queue(), {.id = "e4", .scheduled_at = "soon"});
  const json result = json::parse(ok("add_note", {{"content", "evening note"}, {"when", "Evening"}}));
  const auto chosen = quenlark_core::parse_rfc3339(result["scheduled_at"].get<std::string>());
  ASSERT_TRUE(chosen.has_value());
  // Noon plus eight hours is 20:00, the middle of the widest gap. The tool may land up to seven
  // minutes after it, so the test allows for that.
  const auto eight_pm = now + std::chrono::hours(8);
  EXPECT_GE(chosen->utc, eight_pm);
  EXPECT_LE(chosen->utc, eight_pm + std::chrono::minutes(7));
}

// An entry that cannot be read at all fails the whole listing, unlike a file with bad content.
// add_note looks at the queue as well, but that failure must not keep a new note from being
// stored. The reason after the path is left open here.
TEST_F(ToolsTest, AddNoteStillWorksWhenTheQueueCannotBeListed) {
  std::filesystem::create_directories(home.queue() / "broken.md");  // a directory that looks like a note
  EXPECT_THAT(tools::call("list_notes", json::object()).error(),
              ::testing::StartsWith("Failed to read " + (home.queue() / "broken.md").string() + ": "));
  EXPECT_TRUE(tools::call("add_note", {{"content", "x"}, {"when", "now"}}).has_value());
}

// A plain file in place of the data directory makes creating the queue below it impossible. The
// explicit time keeps the search for a free slot out of the picture, and just the start of the
// message is compared because the rest comes from the system.
TEST_F(ToolsTest, AddNoteReportsDirectoryFailures) {
  mcp_test::write_file(home.data(), "a file where the data directory belongs");
  auto result = tools::call("add_note", {{"content", "x"}, {"at", "2026-04-06T09:00:00Z"}});
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), ::testing::StartsWith("Failed to create queue dir: "));
}

// A note whose content cannot be parsed is left out and named on standard error, and the others
// are still listed. The .txt file is not taken for a note, so it causes no diagnostic although its
// content is incomplete too.
TEST_F(ToolsTest, UnreadableNotesAreSkippedWithADiagnostic) {
  mcp_test::write_note(home.queue(), {.id = "good1", .scheduled_at = "2026-01-01T00:00:00+00:00"});
  mcp_test::write_file(home.queue() / "bad.md", "no front matter");
  mcp_test::write_note(home.queue(), {.id = "good2", .scheduled_at = "2026-01-02T00:00:00+00:00"});
  mcp_test::write_file(home.queue() / "ignored.txt", "---\n");
  ::testing::internal::CaptureStderr();
  const json items = json::parse(ok("list_notes", json::object()));
  // Fetching the text also ends the capture, so it comes before the assertion that may leave the
  // test.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["id"], "good1");
  EXPECT_EQ(err, "Skipping " + (home.queue() / "bad.md").string() + ": Missing frontmatter delimiter\n");
}

// A pending note is deleted at once. A scheduled one keeps its file and is marked cancelling, so
// the answer has cancelling true and removed false. A note already marked cancelling is deleted by
// a further call, which gives the way out if the cancellation is not carried out.
TEST_F(ToolsTest, RemoveDeletesUnscheduledNotesAndCancelsScheduledOnes) {
  mcp_test::write_note(home.queue(), {.id = "pend", .status = "pending"});
  mcp_test::write_note(home.queue(), {.id = "sched", .status = "scheduled", .extra = "substackId: 812\n"});
  mcp_test::write_note(home.queue(), {.id = "canc", .status = "cancelling"});

  EXPECT_EQ(ok("remove_note", {{"id", "pend"}}), "{\n  \"cancelling\": false,\n  \"removed\": true\n}");
  EXPECT_FALSE(std::filesystem::exists(home.queue() / "pend.md"));
  EXPECT_EQ(ok("remove_note", {{"id", "sched"}}), "{\n  \"cancelling\": true,\n  \"removed\": false\n}");
  EXPECT_THAT(mcp_test::read_file(home.queue() / "sched.md"), ::testing::HasSubstr("status: cancelling\n"));
  EXPECT_EQ(ok("remove_note", {{"id", "canc"}}), "{\n  \"cancelling\": false,\n  \"removed\": true\n}");
  EXPECT_EQ(tools::call("remove_note", {{"id", "pend"}}).error(), "Note not found");
}

// Retrying is not limited to failed notes: the scheduled one becomes pending too. The search for
// "error" covers the whole file, which works because neither the default body nor the other front
// matter contains that word.
TEST_F(ToolsTest, RetrySetsAnyNoteToPendingAndClearsItsError) {
  mcp_test::write_note(home.queue(),
                       {.id = "f1", .status = "failed", .extra = "error: 'Upload failed: 500'\n"});
  mcp_test::write_note(home.queue(), {.id = "s1", .status = "scheduled"});
  EXPECT_EQ(ok("retry_note", {{"id", "f1"}}), "{\n  \"id\": \"f1\",\n  \"status\": \"pending\"\n}");
  EXPECT_EQ(ok("retry_note", {{"id", "s1"}}), "{\n  \"id\": \"s1\",\n  \"status\": \"pending\"\n}");
  const std::string file = mcp_test::read_file(home.queue() / "f1.md");
  EXPECT_THAT(file, ::testing::HasSubstr("status: pending\n"));
  EXPECT_THAT(file, ::testing::Not(::testing::HasSubstr("error")));
  EXPECT_THAT(mcp_test::read_file(home.queue() / "s1.md"), ::testing::HasSubstr("status: pending\n"));
}

}  // namespace
