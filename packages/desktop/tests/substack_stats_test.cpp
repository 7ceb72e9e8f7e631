/*
 * Checks how a user ID is found in a drafts list and how note statistics are read from a page's
 * answer. The parsers are tested on JSON text alone, while the fetching paths run against a fake
 * shell whose "stats-fetcher" window answers with OK: or ERR: followed by percent-encoded text.
 * Time is virtual, so the tests assert the recorded sleeps instead of waiting. The last test goes
 * through the command table, to show that both operations can be reached by name and that bad
 * arguments come back as errors.
 */
#include <gtest/gtest.h>

#include "app/command_list.hpp"
#include "commands/table.hpp"
#include "substack/origin.hpp"
#include "substack/stats.hpp"
#include "testing/fake_substack_page.hpp"
#include "testing/rig.hpp"

namespace {

using namespace std::chrono_literals;
using fake_page::Request;
using fake_page::Response;

class Stats : public ::testing::Test {
 protected:
  // Has to stay the first member: the references below bind to parts of it, and members are
  // initialised in declaration order.
  rig::Rig rig_;
  shell::FakeShell &fake = rig_.fake;
  shell::VirtualClock &clock = rig_.clock;
  shell::InlineRuntime &runtime = rig_.runtime;
  shell::App &app = rig_.app;
};

TEST(StatsParts, UserIdFromDrafts) {
  const std::string none = "Could not determine user ID — no drafts found. Schedule a note first.";
  // Valid JSON without an integer user_id inside a drafts array gives one shared message, whether
  // the key is missing, holds an object, or lists only a string, a fraction and an entry without
  // the field. Text that is not JSON gets the separate "Parse drafts: " error.
  const std::vector<std::pair<std::string, std::string>> failing = {
      {R"({"drafts":[]})", none},
      {R"({})", none},
      {R"({"drafts":{"user_id":5}})", none},
      {R"({"drafts":[{"user_id":"5"},{"user_id":1.5},{"id":1}]})", none},
      {R"([{"user_id":5}])", none},
  };
  for (const auto &[text, error] : failing)
    EXPECT_EQ(substack::user_id_from_drafts(text).error(), error) << text;
  EXPECT_TRUE(substack::user_id_from_drafts("<html>").error().starts_with("Parse drafts: "));
  // The search goes on past a draft without a user_id, so the second entry supplies 77.
  EXPECT_EQ(substack::user_id_from_drafts(R"({"drafts":[{"id":1},{"id":2,"user_id":77}]})").value(), 77);
  EXPECT_EQ(substack::user_id_from_drafts(R"({"drafts":[{"user_id":-4}]})").value(), -4);
}

TEST(StatsParts, AnswerBecomesNoteStats) {
  // An entry survives only with an integer id: "2", 4.0 and the bare 5 are dropped without failing
  // the whole answer. Other fields fall back one by one, so id 3 keeps its place with likes 2.5
  // read as 0 and body 7 read as an empty string.
  const auto notes = substack::note_stats_from_answer(R"([
    {"id": 1, "body": "one", "date": "2025-06-01T07:00:00.000Z", "likes": 3, "restacks": 1, "comments": 2},
    {"id": "2", "body": "string id"},
    {"id": 3, "likes": 2.5, "body": 7},
    {"id": 4.0},
    5
  ])");
  ASSERT_TRUE(notes) << notes.error();
  const std::vector<substack::NoteStats> expected = {{1, "one", "2025-06-01T07:00:00.000Z", 3, 1, 2},
                                                     {3, "", "", 0, 0, 0}};
  EXPECT_EQ(*notes, expected);
  EXPECT_TRUE(substack::note_stats_from_answer("[]").value().empty());
  EXPECT_TRUE(substack::note_stats_from_answer("{}").error().starts_with("Parse stats JSON: "));
  EXPECT_TRUE(substack::note_stats_from_answer("").error().starts_with("Parse stats JSON: "));
}

TEST_F(Stats, UserIdThroughTheStatsWindow) {
  fake_page::Server page(fake, "stats-fetcher", [](const Request &) {
    return Response{200, R"({"drafts":[{"id":9,"user_id":123456}]})"};
  });
  testing::internal::CaptureStderr();
  const auto id = substack::get_substack_user_id(app);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, 123456);
  ASSERT_EQ(page.requests.size(), 1u);
  EXPECT_EQ(page.requests[0].method, "GET");
  EXPECT_EQ(page.requests[0].path, "/api/v1/feed/drafts?limit=1");
  EXPECT_TRUE(log.starts_with("[stats] Discovering user ID via drafts...\n[webview stats-fetcher] ")) << log;
  EXPECT_NE(log.find("[stats] Got drafts response, parsing...\n"), std::string::npos);
  // The lookup must use its own window and leave the "poster" label, which the draft upload uses,
  // alone.
  EXPECT_FALSE(fake.window("poster"));
}

// The status and body from the page reach both the caller and the log with the text unchanged.
TEST_F(Stats, UserIdPassesTheBridgeErrorOn) {
  fake_page::Server page(fake, "stats-fetcher", [](const Request &) { return Response{401, "{}"}; });
  testing::internal::CaptureStderr();
  const auto id = substack::get_substack_user_id(app);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "API error: 401:{}");
  EXPECT_NE(log.find("[stats] get_substack_user_id webview failed: API error: 401:{}\n"), std::string::npos);
}

TEST_F(Stats, FetchReadsTheScriptsAnswer) {
  std::optional<shell::FakeWindow> seen;
  fake.set_page_handler("stats-fetcher", [&](const std::string &script) -> std::optional<std::string> {
    // The window is copied while the script is being evaluated, because it is gone by the time the
    // fetch returns.
    seen = fake.window("stats-fetcher");
    EXPECT_NE(script.find("'/api/v1/reader/feed/profile/-42?limit=20'"), std::string::npos);
    return "OK:" + fake_page::encode_uri_component(
                       R"([{"id":5,"body":"b","date":"d","likes":1,"restacks":2,"comments":3}])");
  });
  testing::internal::CaptureStderr();
  const auto notes = substack::fetch_note_stats(app, -42);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(notes) << notes.error();
  EXPECT_EQ(*notes, (std::vector<substack::NoteStats>{{5, "b", "d", 1, 2, 3}}));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->options.content.target, substack::web_url("/sign-in"));
  EXPECT_EQ(seen->options.title, "stats-fetcher");
  EXPECT_EQ(seen->options.width, 1);
  EXPECT_EQ(seen->options.height, 1);
  EXPECT_TRUE(seen->options.visible);
  EXPECT_FALSE(seen->options.focused);
  EXPECT_EQ(seen->physical_position, (shell::Point{10000, 10000}));
  EXPECT_TRUE(log.starts_with("[webview stats-fetcher] opening — ")) << log;
  EXPECT_EQ(log.find("closed"), std::string::npos);
  // Page load, one poll that finds the answer, then the wait after closing.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{5000ms, 500ms, 200ms}));
  EXPECT_FALSE(fake.window("stats-fetcher"));
}

TEST(StatsFetch, Failures) {
  using ms = std::chrono::milliseconds;
  // Builds a setup step that makes the page answer every script with the given fragment. Both
  // lambdas capture the text by value, as they run after this call has returned.
  const auto answers = [](std::string fragment) {
    return [fragment](shell::FakeShell &s) {
      s.set_page_handler("stats-fetcher",
                         [fragment](const std::string &) { return std::optional(fragment); });
    };
  };
  struct Case {
    std::string name;
    std::function<void(shell::FakeShell &)> setup;
    std::string error;
    bool error_is_prefix;
    ms waited;  // the page load, each poll and the wait after closing
  };
  // The waits show how far each case got: a failed build never sleeps, a failed evaluation stops
  // after the 5 s load, and an answer costs one poll plus 200 ms. A silent page uses up all 180
  // polls, 5 + 90 + 0.2 = 95.2 s of virtual time. The window is closed in every case.
  const std::vector<Case> cases = {
      {"build", [](shell::FakeShell &s) { s.fail("build_window", "no display"); },
       "Failed to create stats webview: no display", false, ms(0)},
      {"eval", [](shell::FakeShell &s) { s.fail("evaluate_script", "crashed"); }, "Stats JS failed: crashed",
       false, 5000ms},
      {"page error", answers("ERR:401:stats-fetch-failed"), "Stats fetch error: 401:stats-fetch-failed",
       false, 5000ms + 500ms + 200ms},
      {"threw", answers("ERR:0:bad%20json"), "Stats fetch error: 0:bad json", false, 5000ms + 500ms + 200ms},
      {"silent", [](shell::FakeShell &) {}, "Stats fetch timed out — no response from webview", false,
       5000ms + 180 * 500ms + 200ms},
      {"not an array", answers("OK:%7B%7D"), "Parse stats JSON: ", true, 5000ms + 500ms + 200ms},
  };
  for (const auto &c : cases) {
    // A fresh rig for each case keeps armed failures, windows and recorded sleeps from leaking
    // into the next one.
    rig::Rig rig;
    c.setup(rig.fake);
    testing::internal::CaptureStderr();
    const auto r = substack::fetch_note_stats(rig.app, 1);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r) << c.name;
    if (c.error_is_prefix) {
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    EXPECT_FALSE(rig.fake.window("stats-fetcher")) << c.name;
    ms total{0};
    for (auto d : rig.clock.sleeps()) total += d;
    EXPECT_EQ(total, c.waited) << c.name;
  }
}

TEST_F(Stats, CommandsReachTheOperations) {
  const auto table = commands::build_command_table();
  // One handler serves both commands and tells them apart by the path in the script; anything but
  // the drafts request gets an encoded empty array.
  fake.set_page_handler("stats-fetcher", [](const std::string &script) -> std::optional<std::string> {
    if (script.find("/api/v1/feed/drafts?limit=1") != std::string::npos) {
      return "OK:" + fake_page::encode_uri_component(R"({"drafts":[{"user_id":8}]})");
    }
    return "OK:%5B%5D";
  });
  // Turns the callback style of dispatch into a return value. The answer is read as soon as
  // dispatch returns, so the callback must have run by then; otherwise the result is the "no
  // answer" error.
  auto call = [&](std::string_view name, const nlohmann::json &args) {
    std::optional<commands::Answer> answer;
    testing::internal::CaptureStderr();
    table.dispatch(app, name, args, [&](commands::Answer a) { answer = std::move(a); });
    testing::internal::GetCapturedStderr();
    return answer.value_or(std::unexpected(std::string("no answer")));
  };
  EXPECT_EQ(table.kind_of("get_substack_user_id"), commands::Kind::async);
  EXPECT_EQ(table.kind_of("fetch_note_stats"), commands::Kind::async);
  EXPECT_EQ(call("get_substack_user_id", nlohmann::json::object()).value(), 8);
  EXPECT_EQ(call("fetch_note_stats", {{"userId", 8}}).value().dump(), "[]");
  // The userId must be present and must be a number: the string "8" is refused, not converted.
  EXPECT_FALSE(call("fetch_note_stats", {{"userId", "8"}}));
  EXPECT_FALSE(call("fetch_note_stats", nlohmann::json::object()));
}

}  // namespace
