/*
 * Exercises requests to Substack that run as scripts in a web view on the sign-in page and hand
 * their answer back in the fragment of the window's address. A request checks method and path,
 * opens a window off screen, waits for the page, evaluates the script, polls the address and
 * closes the window. Drafts, reactions, statistics and uploads build on that, and requests with
 * the same window label take turns. The shell and the clock are stand-alone fakes, so waits are
 * recorded and added up instead of spent.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "substack/bridge.hpp"
#include "substack/drafts.hpp"
#include "substack/origin.hpp"
#include "substack/probe.hpp"
#include "substack/stats.hpp"
#include "substack/upload.hpp"
#include "testing/fake_substack_page.hpp"
#include "testing/rig.hpp"

namespace {

using namespace std::chrono_literals;
using fake_page::Request;
using fake_page::Response;
using nlohmann::json;

// The wording for a request whose polls ran out without an answer; one that was not sent at all
// has a different error.
const std::string TIMEOUT = "Request timed out — no response from webview";

class Bridge : public ::testing::Test {
 protected:
  // Adds up the recorded sleeps. This is the time a request would have taken, not time that passed
  // in the test.
  std::chrono::milliseconds elapsed() const {
    std::chrono::milliseconds total{0};
    for (auto s : clock.sleeps()) total += s;
    return total;
  }
  std::size_t count_calls(const std::string &call) const {
    const auto calls = fake.calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }

  // Declared before the references, which are bound to its parts and would otherwise refer to
  // members not yet constructed.
  rig::Rig rig_;
  shell::FakeShell &fake = rig_.fake;
  shell::VirtualClock &clock = rig_.clock;
  shell::InlineRuntime &runtime = rig_.runtime;
  shell::App &app = rig_.app;
};

// ---- the fragment protocol ----

TEST(Fragment, AnswersAndNonAnswers) {
  struct Case {
    std::string address;
    std::optional<bool> ok;  // none: no answer yet
    std::string text;
  };
  // An answer is what follows the first "#", provided it starts with "OK:" or "ERR:", colon
  // included; an empty text after the colon is still an answer. The rest is percent-decoded:
  // %E2%9D%A4 becomes the three bytes of a heart. Broken escapes stay as typed, while escapes that
  // decode to invalid UTF-8 make the whole text empty.
  const std::vector<Case> cases = {
      {"https://x/sign-in#OK:", true, ""},
      {"https://x/sign-in#ERR:404:%7B%7D", false, "404:{}"},
      {"https://x/sign-in#OK", std::nullopt, ""},
      {"https://x/sign-in#ERR", std::nullopt, ""},
      {"https://x/sign-in#ERR:", false, ""},
      {"https://x/sign-in#OKX", std::nullopt, ""},
      {"https://x/sign-in", std::nullopt, ""},
      {"https://x/sign-in#", std::nullopt, ""},
      {"https://x/sign-in#PROGRESS:uploading", std::nullopt, ""},
      {"https://x/sign-in#READY:30", std::nullopt, ""},
      {"https://x/sign-in#top#OK:x", std::nullopt, ""},  // only the first "#" counts
      {"https://x/#OK:%7B%22id%22%3A7%7D", true, "{\"id\":7}"},
      {"https://x/#OK:a+b%20c", true, "a+b c"},  // a plus sign stays
      {"https://x/#OK:%E2%9D%A4", true, "\xE2\x9D\xA4"},
      {"https://x/#OK:%e2%9d%a4", true, "\xE2\x9D\xA4"},
      {"https://x/#OK:100%", true, "100%"},  // an incomplete escape stays as it is
      {"https://x/#OK:%zz", true, "%zz"},
      {"https://x/#OK:%FF", true, ""},  // not UTF-8: empty, no error
      {"https://x/#ERR:500:%C3%28", false, ""},
      {"https://x/#OK:%ED%A0%80", true, ""},  // an encoded surrogate is not UTF-8
      {"https://x/#OK:%C0%AF", true, ""},     // overlong
      {"https://x/#ERR:0:Failed%20to%20fetch", false, "0:Failed to fetch"},
  };
  for (const auto &c : cases) {
    const auto answer = substack::read_fragment_answer(c.address);
    // Has to be an assertion that stops, because the comparisons below dereference the expected
    // value and may do so only if both sides have one.
    ASSERT_EQ(answer.has_value(), c.ok.has_value()) << c.address;
    if (!answer) continue;
    EXPECT_EQ(answer->ok, *c.ok) << c.address;
    EXPECT_EQ(answer->text, c.text) << c.address;
  }
}

TEST(RequestScript, OutsideTextStaysInsideStringLiterals) {
  // Quotes, backslashes, line separators and a closing tag in a note's text must reach the page as data.
  const std::string body = json{{"text", "')); window.evil = 1; ((' \" \\ \xE2\x80\xA8 </script>"}}.dump();
  const auto script = substack::build_request_script("POST", "/api/v1/comment/draft", body);
  // The character must be unsigned: where plain char is signed, bytes from 0x80 up are negative
  // and would pass the comparison. With an ASCII script, the line separator U+2028 can reach the
  // page only in escaped form.
  for (const unsigned char c : script) ASSERT_LT(c, 0x80) << "script must be ASCII";
  // Reading the script back and comparing the body byte for byte shows that the escaping loses
  // nothing and that no part of the text ended the string early.
  const auto request = fake_page::parse_request_script(script);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->path, "/api/v1/comment/draft");
  EXPECT_EQ(request->body, body);
  EXPECT_NE(script.find("credentials: 'include',"), std::string::npos);
  EXPECT_NE(script.find("headers: { 'Content-Type': 'application/json' },"), std::string::npos);

  // Without a body the script has neither the body field nor the content type header.
  const auto without_body =
      substack::build_request_script("GET", "/api/v1/feed/drafts?limit=50", std::nullopt);
  EXPECT_EQ(without_body.find("body:"), std::string::npos);
  EXPECT_EQ(without_body.find("headers:"), std::string::npos);
}

// ---- the bridge ----

TEST_F(Bridge, RejectsMethodAndPathBeforeAnything) {
  struct Case {
    std::string method, path, error;
  };
  // Methods and the prefix are case-sensitive, and PUT is not among the accepted methods. A path
  // must start with "/api/" and hold no quote of either kind and no backslash, characters that
  // could end or change a string literal in the script.
  const std::vector<Case> cases = {
      {"get", "/api/v1/x", "Invalid HTTP method: get"},
      {"PUT", "/api/v1/x", "Invalid HTTP method: PUT"},
      {"", "/api/v1/x", "Invalid HTTP method: "},
      {"GET", "/api", "Invalid endpoint: /api"},
      {"GET", "/API/v1/x", "Invalid endpoint: /API/v1/x"},
      {"GET", "api/v1/xyz", "Invalid endpoint: api/v1/xyz"},
      {"GET", "/api/v1/x?q='1'", "Invalid endpoint: /api/v1/x?q='1'"},
      {"DELETE", "/api/v1/\"x", "Invalid endpoint: /api/v1/\"x"},
      {"PATCH", "/api/v1\\x", "Invalid endpoint: /api/v1\\x"},
  };
  for (const auto &c : cases) {
    // The captured text must be empty, so a refused request does not even write its opening log
    // line.
    testing::internal::CaptureStderr();
    const auto r = substack::webview_request_named(app, "poster", c.method, c.path, std::nullopt, 60);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.method << " " << c.path;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_TRUE(clock.sleeps().empty());
  // The bare prefix is enough, whereas "/api" without the closing slash was refused above.
  EXPECT_TRUE(substack::is_valid_endpoint("/api/"));
}

TEST_F(Bridge, OneRequestFromWindowToAnswer) {
  fake_page::Server page(fake, "poster", [](const Request &) { return Response{200, "{\"drafts\":[]}"}; });
  testing::internal::CaptureStderr();
  const auto r = substack::webview_request(app, "GET", "/api/v1/feed/drafts?limit=50", std::nullopt, 60);
  const std::string log = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "{\"drafts\":[]}");
  ASSERT_EQ(page.requests.size(), 1u);
  EXPECT_EQ(page.requests[0].method, "GET");
  EXPECT_EQ(page.requests[0].path, "/api/v1/feed/drafts?limit=50");
  EXPECT_FALSE(page.requests[0].body);
  // The log has one line when the request starts, with method and path, and one when the window
  // closes, each with a time of day that the pattern leaves open.
  EXPECT_TRUE(std::regex_match(log, std::regex("\\[webview poster\\] \\d\\d:\\d\\d:\\d\\d GET — "
                                               "/api/v1/feed/drafts\\?limit=50\n"
                                               "\\[webview poster\\] closed — \\d\\d:\\d\\d:\\d\\d\n")))
      << log;
  // 5 s for the page to load, one poll interval, and 1.5 s after closing. The interval comes
  // before the look at the address, so even an immediate answer costs 500 ms.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{5000ms, 500ms, 1500ms}));
  // The move comes before the script, so the window is out of sight before any request runs in it.
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{"build_window poster", "move_physical poster", "evaluate_script poster",
                                      "current_url poster", "close poster"}));
  EXPECT_FALSE(fake.window("poster"));
}

TEST_F(Bridge, WindowIsOffScreenOnTheSignInPage) {
  // The window is closed by the time the request returns, so its state is copied from inside the
  // page handler, which runs while the script is being evaluated.
  std::optional<shell::FakeWindow> seen;
  fake.set_page_handler("stats-fetcher", [&](const std::string &) -> std::optional<std::string> {
    seen = fake.window("stats-fetcher");
    return "OK:1";
  });
  ASSERT_TRUE(substack::webview_request_named(app, "stats-fetcher", "GET", "/api/v1/x", std::nullopt, 60));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->options.content.kind, shell::WindowContent::Kind::external_url);
  EXPECT_EQ(seen->options.content.target, substack::web_url("/sign-in"));
  EXPECT_EQ(seen->options.title, "stats-fetcher");
  EXPECT_EQ(seen->options.width, 400);
  EXPECT_EQ(seen->options.height, 300);
  // The window counts as visible but takes no focus and lies at 10000, 10000, so the user does not
  // see it although it is not hidden.
  EXPECT_TRUE(seen->options.visible);
  EXPECT_FALSE(seen->options.focused);
  EXPECT_EQ(seen->physical_position, (shell::Point{10000, 10000}));
}

TEST_F(Bridge, ClosesAnOldWindowOfTheLabelFirst) {
  // Stands for a window left open under the label, which has to go before a new one can be built
  // with the same label.
  shell::WindowOptions old;
  old.label = "poster";
  old.content = shell::WindowContent::url("https://old/");
  ASSERT_TRUE(fake.build_window(old));
  fake.set_page_handler("poster", [](const std::string &) { return std::optional<std::string>("OK:"); });
  const auto r = substack::webview_request(app, "DELETE", "/api/v1/comment/5", std::nullopt, 60);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  // The first 500 ms are the pause after closing the old window; the rest is the usual course of a
  // request answered at the first poll.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{500ms, 5000ms, 500ms, 1500ms}));
  // Entry 0 is the test's own build of the old window, so the request's calls start at 1.
  EXPECT_EQ(fake.calls()[1], "close poster");
  EXPECT_EQ(fake.calls()[2], "build_window poster");
}

TEST_F(Bridge, PollBudgetsAndTimeOut) {
  // A page that never answers: every poll is spent, then the closing line, the close and 1.5 s.
  for (const std::uint32_t budget : {0u, 1u, 40u, 60u}) {
    // A fresh rig for each budget, because the call list and the recorded sleeps keep growing and
    // would mix the rounds.
    rig::Rig a_rig;
    shell::FakeShell &shell_ = a_rig.fake;
    shell::VirtualClock &clock_ = a_rig.clock;
    shell::App &app_ = a_rig.app;
    testing::internal::CaptureStderr();
    const auto r = substack::webview_fetch_with_timeout(app_, "/api/v1/comment/1/reaction", "{}", budget);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TIMEOUT);
    const auto calls = shell_.calls();
    // The budget counts looks at the address exactly. With 0 the address is not read at all, and
    // the request ends after 5 s and 1.5 s with the same time-out error.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "current_url poster"), budget);
    EXPECT_EQ(calls.back(), "close poster");
    EXPECT_NE(log.find("[webview poster] closed — "), std::string::npos);
    std::chrono::milliseconds total{0};
    for (auto s : clock_.sleeps()) total += s;
    EXPECT_EQ(total, 5000ms + budget * 500ms + 1500ms) << budget;  // 60 polls: 36.5 s; 40: 26.5 s
  }
}

// A page that takes longer than the load wait: the request is sent once it is there, and its answer is
// awaited from then on, with the whole budget. A page that never comes: the request is never sent.
TEST_F(Bridge, AnswersAreAwaitedFromTheRequestNotFromTheWindow) {
  fake.set_page_late("poster", 59);  // there 34 s after the window opened
  fake_page::Server page(fake, "poster", [](const Request &) { return Response{200, "{\"id\":7}"}; });
  const auto r = substack::webview_request(app, "POST", "/api/v1/comment/draft", "{}", 60);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "{\"id\":7}");
  // 5 s load wait, 58 half seconds until the page is there, one poll for the answer and 1.5 s
  // after closing make 36 s.
  EXPECT_EQ(elapsed(), 5000ms + 58 * 500ms + 500ms + 1500ms);

  rig::Rig other;
  // Past the 60 polls that the request grants the page, so it gives up without having evaluated
  // its script.
  other.fake.set_page_late("poster", 62);
  fake_page::Server never(other.fake, "poster", [](const Request &) { return Response{200, "{}"}; });
  testing::internal::CaptureStderr();
  const auto unsent = substack::webview_request(other.app, "POST", "/api/v1/comment/draft", "{}", 60);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(unsent);
  // The separate wording matters to a caller that creates something: after a time-out the service
  // may have received the request, after this error it has not.
  EXPECT_EQ(unsent.error(), "Request not sent \u2014 the Substack page did not load");
  EXPECT_TRUE(never.requests.empty());
  EXPECT_FALSE(other.fake.window("poster"));
  EXPECT_NE(log.find("[webview poster] closed \u2014 "), std::string::npos);
}

TEST_F(Bridge, AnswerEndsPollingAtOnceAndOtherFragmentsAreIgnored) {
  // The page first shows a fragment of its own, then a progress-like one, then answers at the 4th poll.
  int polls = 0;
  clock.on_sleep([&](auto) {
    // Lets through just the poll intervals. The load wait of 5 s and the wait of 1.5 s after
    // closing also reach this hook, the latter when the window is gone. The sleep in progress is
    // already the last one in the list.
    if (!fake.window("poster") || clock.sleeps().back() != 500ms) return;
    ++polls;
    if (polls == 1) fake.set_fragment("poster", "section-2");
    if (polls == 2) fake.set_fragment("poster", "OK");
    if (polls == 3) fake.set_fragment("poster", "PROGRESS:uploading");
    if (polls == 4) fake.set_fragment("poster", "OK:%5B1%2C2%5D");
  });
  const auto r = substack::webview_request(app, "GET", "/api/v1/x", std::nullopt, 60);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "[1,2]");
  // Four looks for an answer set during the fourth interval: polling stops there, although 56
  // polls are left.
  EXPECT_EQ(count_calls("current_url poster"), 4u);
}

// Each failing shell operation, and an error status of the page, ends the request with its own error and
// costs what the row says: the waits (page load, each poll, after closing), the closing line, the window
// left behind.
TEST(BridgeFailures, EachEndsTheRequestWithItsError) {
  // One row describes a whole failing request: what is made to fail, what is sent, and every trace
  // it should leave, from the error to the waits, the log and the window.
  struct Case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> failing;  // operation, its error
    std::optional<Response> answer;                            // of every request, when set
    std::string label;
    std::string method;
    std::string path;
    std::optional<std::string> body;
    std::uint32_t polls;
    std::string error;
    std::vector<std::chrono::milliseconds> waits;
    bool closing_line;
    bool window_left;
  };
  // A failed build ends the request before any wait, and a failed evaluation ends it after the
  // load wait. If moving, reading and closing fail, all 3 polls are still spent and the window
  // stays open. In the last row the limit of 500 applies to the page's text without "404:", so 21
  // characters of JSON leave room for 479 of the x characters.
  const std::vector<Case> cases = {
      {"the build fails: the wording names poster whatever the label",
       {{"build_window", "no display"}},
       std::nullopt,
       "stats-fetcher",
       "GET",
       "/api/v1/x",
       std::nullopt,
       60,
       "Failed to create poster webview: no display",
       {},
       false,
       false},
      {"evaluation fails: closed at once, without the closing line or its wait",
       {{"evaluate_script", "page crashed"}},
       std::nullopt,
       "poster",
       "GET",
       "/api/v1/x",
       std::nullopt,
       60,
       "Webview eval failed: page crashed",
       {5000ms},
       false,
       false},
      {"failed moves, reads and closes cost nothing but polls",
       {{"move_physical", "no screen"}, {"current_url", "busy"}, {"close", "stuck"}},
       std::nullopt,
       "poster",
       "GET",
       "/api/v1/x",
       std::nullopt,
       3,
       TIMEOUT,
       {5000ms, 500ms, 500ms, 500ms, 1500ms},
       true,
       true},
      {"an error status of the page, its text cut to 500",
       {},
       Response{404, "{\"error\":\"not found\"}" + std::string(600, 'x')},
       "poster",
       "PATCH",
       "/api/v1/feed/comment/9",
       "{}",
       60,
       "API error: 404:{\"error\":\"not found\"}" + std::string(500 - 21, 'x'),
       {5000ms, 500ms, 1500ms},
       true,
       false},
  };
  for (const auto &c : cases) {
    rig::Rig rig;
    for (const auto &[operation, error] : c.failing) rig.fake.fail(operation, error);
    // Set up just for rows with an answer; in the others no page reacts, so the injected failure
    // or the time-out decides the outcome.
    std::optional<fake_page::Server> page;
    if (c.answer) page.emplace(rig.fake, "poster", [&](const Request &) { return *c.answer; });
    testing::internal::CaptureStderr();
    const auto r = substack::webview_request_named(rig.app, c.label, c.method, c.path, c.body, c.polls);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(rig.clock.sleeps(), c.waits) << c.what;
    EXPECT_EQ(log.find("closed") != std::string::npos, c.closing_line) << c.what << "\n" << log;
    EXPECT_EQ(rig.fake.window("poster").has_value(), c.window_left) << c.what;
  }
}

// ---- drafts and the reaction ----

json draft_item(std::int64_t id) {
  return {{"id", id}, {"body", "b" + std::to_string(id)}, {"trigger_at", "t"}};
}

TEST_F(Bridge, ListingFollowsCursorsPageAfterPage) {
  fake_page::Server page(fake, "poster", [](const Request &r) -> std::optional<Response> {
    json drafts = json::array();
    json answer;
    // The three known paths form a chain: the second and third are asked for only if the cursor of
    // the page before is passed on unchanged, with its "+", "/" and "=" not escaped.
    if (r.path == "/api/v1/feed/drafts?limit=50") {
      for (int i = 0; i < 50; ++i) drafts.push_back(draft_item(i));
      answer = {{"drafts", drafts}, {"hasMore", true}, {"nextCursor", "c+1/="}};
    } else if (r.path == "/api/v1/feed/drafts?limit=50&cursor=c+1/=") {
      for (int i = 50; i < 100; ++i) drafts.push_back(draft_item(i));
      answer = {{"drafts", drafts}, {"hasMore", true}, {"nextCursor", "c2"}};
    } else if (r.path == "/api/v1/feed/drafts?limit=50&cursor=c2") {
      for (int i = 100; i < 110; ++i) drafts.push_back(draft_item(i));
      answer = {{"drafts", drafts}, {"hasMore", false}, {"nextCursor", nullptr}};
    } else {
      // A wrong cursor ends up here, and the 404 makes the whole listing fail instead of ending it
      // early.
      return Response{404, "no"};
    }
    return Response{200, answer.dump()};
  });
  const auto list = substack::fetch_drafts(app);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 110u);
  // Ids run from 0 to 109 over pages of 50, 50 and 10, so a page that is lost, repeated or out of
  // order shows.
  for (std::size_t i = 0; i < 110; ++i) EXPECT_EQ((*list)[i].id, static_cast<std::int64_t>(i));
  EXPECT_EQ((*list)[109].body, "b109");
  EXPECT_EQ(page.requests.size(), 3u);
}

TEST_F(Bridge, ListingEndsAtAPageWithoutBothMoreAndCursor) {
  struct Case {
    std::string first_page;
    std::size_t requests;
  };
  // Another page is requested when hasMore is the boolean true and nextCursor is a string. The
  // text "true" does not count, nor does a null cursor. Drafts that are missing, null or not a
  // list are read as no drafts, without an error.
  const std::vector<Case> cases = {
      {"{}", 1},
      {"[]", 1},
      {R"({"drafts":null,"hasMore":true,"nextCursor":null})", 1},
      {R"({"drafts":[],"hasMore":"true","nextCursor":"x"})", 1},
      {R"({"drafts":{},"hasMore":false,"nextCursor":"x"})", 1},
      {R"({"drafts":[],"hasMore":true,"nextCursor":""})", 2},  // an empty cursor is still a cursor
  };
  for (const auto &c : cases) {
    rig::Rig a_rig;
    shell::FakeShell &s = a_rig.fake;
    shell::App &a = a_rig.app;
    fake_page::Server page(s, "poster", [&](const Request &r) {
      // Whatever is asked after the first page gets an empty object, which ends the listing; the
      // number of requests then tells whether a second page was wanted.
      return Response{200, r.path == "/api/v1/feed/drafts?limit=50" ? c.first_page : "{}"};
    });
    const auto list = substack::fetch_drafts(a);
    ASSERT_TRUE(list) << c.first_page;
    EXPECT_TRUE(list->empty());
    ASSERT_EQ(page.requests.size(), c.requests) << c.first_page;
    if (c.requests == 2) {
      EXPECT_EQ(page.requests[1].path, "/api/v1/feed/drafts?limit=50&cursor=");
    }
  }
}

TEST(Drafts, ListItemsAreReadStrictlyById) {
  // An item is kept only if its id is a JSON integer that fits 64 signed bits. 9223372036854775807
  // is the largest such number, and the one ending in 8 is one too many; 7.0 and "7" are not
  // integers. Other fields are lenient: a body that is null becomes empty, and a trigger time that
  // is not text becomes none.
  const json items = json::parse(R"([
    {"id": 7.0, "body": "float"},
    {"id": "7", "body": "string"},
    {"id": 9223372036854775808, "body": "too big"},
    {"body": "no id"},
    {"id": -3, "body": "negative", "trigger_at": "2025-06-01T07:00:00.000Z"},
    {"id": 9223372036854775807},
    {"id": 5, "body": null, "trigger_at": 0}
  ])");
  std::vector<substack::SubstackDraft> read;
  for (const auto &item : items) {
    if (auto d = substack::draft_from_json(item)) read.push_back(*d);
  }
  const std::vector<substack::SubstackDraft> expected = {
      {-3, "negative", "2025-06-01T07:00:00.000Z"},
      {INT64_MAX, "", std::nullopt},
      {5, "", std::nullopt},
  };
  EXPECT_EQ(read, expected);
}

// A failure on any page of the listing is the listing's failure.
TEST(DraftListing, FailsAsAWhole) {
  struct Case {
    const char *what;
    std::function<Response(const Request &)> page;
    std::string error;
    bool error_is_prefix;
  };
  const std::vector<Case> cases = {
      {"a later page fails",
       [](const Request &r) {
         // The first page succeeds with one draft. The failure of the second must discard it, or a
         // caller would take a partial list for the complete one.
         if (r.path.find("cursor") == std::string::npos) {
           return Response{200, R"({"drafts":[{"id":1}],"hasMore":true,"nextCursor":"n"})"};
         }
         return Response{500, "down"};
       },
       "API error: 500:down", false},
      {"not JSON",
       [](const Request &) {
         return Response{200, "<html>"};
       },
       "Parse drafts response: ", true},
      {"a cursor that could leave the script's string is refused by the bridge",
       [](const Request &) {
         // The cursor comes from the service and goes into the path of the next request, where the
         // quote makes the endpoint check refuse it.
         return Response{200, R"({"drafts":[],"hasMore":true,"nextCursor":"a'b"})"};
       },
       "Invalid endpoint: /api/v1/feed/drafts?limit=50&cursor=a'b", false},
  };
  for (const auto &c : cases) {
    rig::Rig rig;
    fake_page::Server page(rig.fake, "poster", c.page);
    const auto list = substack::fetch_drafts(rig.app);
    ASSERT_FALSE(list) << c.what;
    if (c.error_is_prefix) {
      EXPECT_TRUE(list.error().starts_with(c.error)) << c.what << ": " << list.error();
    } else {
      EXPECT_EQ(list.error(), c.error) << c.what;
    }
  }
}

// A service whose cursors never run out would keep the listing, and every draft operation waiting for the
// window label, going for good. Each page here names the cursor that the next one answers with.
TEST(DraftListing, EndsWhenTheServiceKeepsItGoing) {
  struct Case {
    const char *what;
    // Takes the number of the page being answered, counted from 1, and gives the cursor that this
    // page names for the next one.
    std::function<std::optional<std::string>(std::size_t page)> next;  // none: the last page
    std::optional<std::string> error;                                  // none: the listing succeeds
    std::size_t requests;
  };
  const auto cursor_of = [](std::size_t page) { return "c" + std::to_string(page); };
  // A cursor that was already sent ends the listing with an error on the page that names it. With
  // a, b, a, page 3 names the cursor that fetched page 2, so 3 requests are made. New cursors are
  // followed for 20 pages: if page 20 names another one, that is an error; if it names none, the
  // listing succeeds.
  const std::vector<Case> cases = {
      {"the cursor just sent comes back", [](std::size_t) { return "a"; },
       R"(Failed to list drafts: cursor "a" came back on page 2)", 2},
      {"an earlier page's cursor comes back",
       [](std::size_t page) {
         // The bounds-checked access throws if a fourth page is ever requested.
         return std::vector<std::string>{"a", "b", "a"}.at(page - 1);
       },
       R"(Failed to list drafts: cursor "a" came back on page 3)", 3},
      {"the empty cursor comes back", [](std::size_t) { return ""; },
       R"(Failed to list drafts: cursor "" came back on page 2)", 2},
      {"new cursors for ever", [&](std::size_t page) { return cursor_of(page); },
       "Failed to list drafts: more than 20 pages", 20},
      {"twenty pages end",
       [&](std::size_t page) { return page < 20 ? std::optional(cursor_of(page)) : std::nullopt; },
       std::nullopt, 20},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    rig::Rig rig;
    std::size_t served = 0;
    fake_page::Server page(rig.fake, "poster", [&](const Request &) {
      // Far past any limit, so a listing that does not stop by itself still ends the test.
      const auto next = ++served < 200 ? c.next(served) : std::nullopt;
      // Each page carries one draft, so a successful listing must have as many drafts as there
      // were requests.
      json answer = {{"drafts", {{{"id", served}}}}, {"hasMore", next.has_value()}};
      if (next) answer["nextCursor"] = *next;
      return Response{200, answer.dump()};
    });
    const auto list = substack::fetch_drafts(rig.app);
    // Checked before the outcome, whose assertions may leave the test, so the number of requests
    // is reported in either case.
    EXPECT_EQ(page.requests.size(), c.requests);
    if (c.error) {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error(), *c.error);
    } else {
      ASSERT_TRUE(list) << list.error();
      EXPECT_EQ(list->size(), c.requests);
    }
  }
}

// The text holds quotes, a backslash and a character beyond ASCII, so an escaping error on the way
// to the page changes the body.
const json DOC = json::parse(
    R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"Hi \"you\" \\ é"}]}]})");

TEST_F(Bridge, CreateSendsSortedBodyAndReadsTheId) {
  fake_page::Server page(fake, "poster", [](const Request &) {
    return Response{200, R"({"id":100001,"body":"x"})"};
  });
  const auto id = substack::create_draft(app, DOC, "2025-06-01T07:00:00.000Z", {"a1", "b2"});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, 100001);
  ASSERT_EQ(page.requests.size(), 1u);
  EXPECT_EQ(page.requests[0].method, "POST");
  EXPECT_EQ(page.requests[0].path, "/api/v1/comment/draft");
  // The keys are sorted at every level, whatever order they were given in, and é is sent as it is.
  // The body compared is the one read back out of the script.
  EXPECT_EQ(
      page.requests[0].body,
      R"({"attachmentIds":["a1","b2"],"bodyJson":{"content":[{"content":[{"text":"Hi \"you\" \\ é","type":"text"}],"type":"paragraph"}],"type":"doc"},"replyMinimumRole":"everyone","surface":"feed","tabId":"for-you","trigger_at":"2025-06-01T07:00:00.000Z"})");
  // With no attachments the key attachmentIds is left out altogether instead of being sent as an
  // empty list.
  EXPECT_EQ(
      substack::create_body(DOC, "t", {}).value(),
      R"({"bodyJson":{"content":[{"content":[{"text":"Hi \"you\" \\ é","type":"text"}],"type":"paragraph"}],"type":"doc"},"replyMinimumRole":"everyone","surface":"feed","tabId":"for-you","trigger_at":"t"})");
}

TEST(Drafts, CreateAnswerWithoutUsableId) {
  // The answer is 311 bytes long, and its first 200 are quoted in the error.
  const std::string long_answer = R"({"body":")" + std::string(300, 'y') + R"("})";
  EXPECT_EQ(substack::draft_id_from_response(long_answer).error(),
            "No id in draft response: " + long_answer.substr(0, 200));
  // An id in quotes is not converted. A negative integer, as further down, is taken as it is.
  EXPECT_EQ(substack::draft_id_from_response(R"({"id":"7"})").error(),
            R"(No id in draft response: {"id":"7"})");
  EXPECT_EQ(substack::draft_id_from_response(R"([7])").error(), "No id in draft response: [7]");
  EXPECT_EQ(substack::draft_id_from_response(R"({"id":-12})").value(), -12);
  EXPECT_TRUE(substack::draft_id_from_response("oops").error().starts_with("Parse draft response: "));
  // The 200-byte cut never splits a character: byte 200 falls inside the é.
  const std::string accented = R"({"x":")" + std::string(193, 'a') + "\xC3\xA9\"}";
  EXPECT_EQ(substack::draft_id_from_response(accented).error(),
            "No id in draft response: " + accented.substr(0, 199));
}

TEST_F(Bridge, BodyThatCannotBeWrittenIsAJsonErrorWithoutAWindow) {
  // These two bytes are not UTF-8, and the JSON library refuses to write them out. The body is
  // built before the request starts, so the error comes without a single call to the shell.
  const json bad = {{"text", std::string("\xFF\xFE")}};
  const auto created = substack::create_draft(app, bad, "t", {});
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().starts_with("JSON error: ")) << created.error();
  const auto updated = substack::update_draft(app, 1, bad, "t");
  ASSERT_FALSE(updated);
  EXPECT_TRUE(updated.error().starts_with("JSON error: "));
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(Bridge, UpdateDeleteAndReaction) {
  fake_page::Server page(fake, "poster", [](const Request &r) -> std::optional<Response> {
    // Just this one comment is missing. The others get a reply that is not JSON, which update,
    // deletion and reaction accept because they need no data from it.
    if (r.path == "/api/v1/feed/comment/404") return Response{404, R"({"error":"gone"})"};
    return Response{200, "ignored, not JSON"};
  });
  ASSERT_TRUE(substack::update_draft(app, 42, DOC, "2025-06-01T07:00:00.000Z"));
  ASSERT_TRUE(substack::delete_draft(app, -5));
  ASSERT_TRUE(substack::react_to_note(app, 42));
  const auto missing = substack::update_draft(app, 404, DOC, "t");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), R"(API error: 404:{"error":"gone"})");

  ASSERT_EQ(page.requests.size(), 4u);
  EXPECT_EQ(page.requests[0].method, "PATCH");
  EXPECT_EQ(page.requests[0].path, "/api/v1/feed/comment/42");
  // An update leaves out the surface and tabId fields that a creation sends.
  EXPECT_EQ(
      page.requests[0].body,
      R"({"bodyJson":{"content":[{"content":[{"text":"Hi \"you\" \\ é","type":"text"}],"type":"paragraph"}],"type":"doc"},"replyMinimumRole":"everyone","trigger_at":"2025-06-01T07:00:00.000Z"})");
  EXPECT_EQ(page.requests[1].method, "DELETE");
  // Deletion uses a path without the feed part that the update has, and a negative id goes into it
  // with its sign.
  EXPECT_EQ(page.requests[1].path, "/api/v1/comment/-5");
  EXPECT_FALSE(page.requests[1].body);
  EXPECT_EQ(page.requests[2].method, "POST");
  EXPECT_EQ(page.requests[2].path, "/api/v1/comment/42/reaction");
  // The publication is sent as an explicit null, and the heart as its UTF-8 bytes without an
  // escape.
  EXPECT_EQ(page.requests[2].body,
            "{\"publication_id\":null,\"reaction\":\"\xE2\x9D\xA4\",\"tabId\":\"for-you\"}");
}

TEST_F(Bridge, ReactionGivesUpAfterFortyPolls) {
  // No page handler is set, so nothing answers: 5 s of load wait, 40 polls of 500 ms and 1.5 s
  // after closing make 26.5 s.
  const auto r = substack::react_to_note(app, 7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TIMEOUT);
  EXPECT_EQ(elapsed(), 26500ms);
}

// ---- requests on one label take turns ----

// The page of both labels for the overlap cases: every kind of script gets an answer of its own at once, so
// an answer read by the wrong request shows.
std::optional<std::string> answer_any_script(const std::string &script, std::size_t data_uri_length) {
  // The kinds of script are told apart by their text, the upload's steps first. Storing a chunk
  // gives no answer; once the image is put together, the page reports the length of its data URI.
  // What remains is read as an ordinary request, and a script that is none leaves the address
  // unchanged.
  if (script.starts_with("window._chunks")) return std::nullopt;
  if (script.starts_with("window._imgData")) return "READY:" + std::to_string(data_uri_length);
  if (script.find("/api/v1/image") != std::string::npos)
    return "OK:" + fake_page::encode_uri_component("{\"id\":42}");
  if (script.find("/api/v1/comment/feed") != std::string::npos) return "OK:true";
  if (script.find("/api/v1/reader/feed/profile/") != std::string::npos) {
    return "OK:" + fake_page::encode_uri_component(R"([{"id":5,"body":"mine"}])");
  }
  const auto request = fake_page::parse_request_script(script);
  if (!request) return std::nullopt;
  if (request->path == "/api/v1/comment/draft") return "OK:" + fake_page::encode_uri_component("{\"id\":7}");
  if (request->path.starts_with("/api/v1/feed/drafts")) {
    // The user id lookup reads the user_id in this listing, which is where the 99 expected from it
    // comes from.
    return "OK:" + fake_page::encode_uri_component(R"({"drafts":[{"id":1,"user_id":99,"trigger_at":"t"}]})");
  }
  return "OK:";
}

TEST(LabelTurns, ALaterRequestWaitsForTheEarlierToCloseItsWindow) {
  // Each operation's outcome as one text.
  using Operation = std::function<std::string(shell::App &)>;
  // Turns results of different types into text, so that operations returning ids, lists or errors
  // can stand in one table and be compared alike.
  const auto text_of = [](const auto &result, auto describe) {
    return result ? describe(*result) : "error: " + result.error();
  };
  const auto number = [](std::int64_t n) { return std::to_string(n); };
  const queue::MediaResultRaw image{std::vector<unsigned char>(5, 0x89), "image/png"};
  const Operation create = [&](shell::App &a) {
    return text_of(substack::create_draft(a, DOC, "t", {}), number);
  };
  const Operation list = [&](shell::App &a) {
    return text_of(substack::fetch_drafts(a),
                   [](const auto &d) { return std::to_string(d.size()) + " draft"; });
  };
  const Operation upload = [&](shell::App &a) {
    return text_of(substack::upload_and_create_draft(a, image, DOC, "t"), number);
  };
  const Operation user_id = [&](shell::App &a) { return text_of(substack::get_substack_user_id(a), number); };
  const Operation stats = [&](shell::App &a) {
    return text_of(substack::fetch_note_stats(a, 99), [](const auto &n) { return n.at(0).body; });
  };
  const Operation probe = [](shell::App &a) {
    return std::string(substack::check_webview_auth(a) ? "session" : "no session");
  };

  // Row one: the creation's first wait is the page load and its second the first poll, so with 2
  // the listing arrives while the creation's window is open. The two outcomes of a row differ, so
  // an answer read by the wrong request is noticed.
  struct Case {
    const char *what;
    std::string label;
    Operation first;
    std::size_t at;  // the first one's wait, counted from 1, during which the second one starts
    Operation second;
    std::string first_outcome, second_outcome;
  };
  const std::vector<Case> cases = {
      {"a recovery listing comes while a draft creation polls", "poster", create, 2, list, "7", "1 draft"},
      {"a draft creation comes while a listing's page loads", "poster", list, 1, create, "1 draft", "7"},
      {"a request comes between the upload's evaluations", "poster", upload, 3, create, "42", "7"},
      {"a request comes while the start-up probe polls", "poster", probe, 2, list, "session", "1 draft"},
      {"the user id lookup comes while the statistics poll", "stats-fetcher", stats, 2, user_id, "mine",
       "99"},
  };
  for (const auto &c : cases) {
    rig::Rig rig;
    const std::size_t data_uri_length = substack::make_data_uri(image).size();
    rig.fake.set_page_handler(
        c.label, [&](const std::string &script) { return answer_any_script(script, data_uri_length); });

    // The second request starts on a thread of its own, and the first stays in that wait until the second
    // has ended or had 300 ms: enough for a request that does not wait for its turn to take the window
    // away and finish; one that waits for its turn cannot get anywhere meanwhile.
    const auto first_thread = std::this_thread::get_id();
    std::size_t waits = 0;
    std::thread second_thread;
    std::string second_outcome;
    // Atomic because the second thread sets it while the first keeps reading it.
    std::atomic<bool> second_done = false;
    rig.clock.on_sleep([&](auto) {
      // The order of the two conditions matters: the second thread returns before the counter is
      // touched, so its own waits are not counted and no two threads change the counter.
      if (std::this_thread::get_id() != first_thread || ++waits != c.at) return;
      second_thread = std::thread([&] {
        second_outcome = c.second(rig.app);
        second_done = true;
      });
      // Measured with the real clock, since the second request runs on a real thread while the
      // virtual clock stands still in this hook.
      const auto until = std::chrono::steady_clock::now() + 300ms;
      while (!second_done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    });
    // Capturing starts before the first request and ends after the join, because both threads
    // write to these streams.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string first_outcome = c.first(rig.app);
    // The join has to come before second_outcome is read and before any assertion that may return:
    // destroying a thread that was not joined ends the program. If the chosen wait was never
    // reached there is no thread to join.
    if (second_thread.joinable()) second_thread.join();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    rig.clock.on_sleep(nullptr);
    // Shows that the overlap took place; with fewer waits than the row names, the second request
    // would not have started.
    ASSERT_GE(waits, c.at) << c.what;

    EXPECT_EQ(first_outcome, c.first_outcome) << c.what;
    EXPECT_EQ(second_outcome, c.second_outcome) << c.what;
    const auto calls = rig.fake.calls();
    // One window for each request. The upload evaluates several scripts but keeps to a single
    // window, and a request that broke into another's turn could not leave both outcomes and this
    // count right.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "build_window " + c.label), 2) << c.what;
    EXPECT_FALSE(rig.fake.window(c.label)) << c.what;
  }
}

}  // namespace
