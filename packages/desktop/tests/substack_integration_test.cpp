// The web-view request bridge and the Substack operations with the real Qt shell and Qt WebEngine, against
// the loopback Substack stand-in (run under a display; `make test` provides Xvfb). Needs a build with
// QUENLARK_ORIGIN_FROM_ENV, which `make test` configures. One stand-in, one shell and one web profile serve
// every test; each test starts from a reset stand-in that still knows the profile's session.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "shell/qt/runtime.hpp"
#include "substack/bridge.hpp"
#include "substack/drafts.hpp"
#include "substack/origin.hpp"
#include "substack/stats.hpp"
#include "substack/upload.hpp"
#include "testing/qt_fixture.hpp"

namespace {

using nlohmann::json;
using qt_fixture::off_ui;
using qt_fixture::wait_until;
using substack_standin::StandinProcess;

// Wraps the text in a document of one paragraph with one text node. The explicit json::array calls
// keep the one-element content lists arrays; with bare braces the library has to decide between an
// array and an object from the shape of the list.
json doc_of(const std::string &text) {
  return {{"type", "doc"},
          {"content", json::array({{{"type", "paragraph"},
                                    {"content", json::array({{{"type", "text"}, {"text", text}}})}}})}};
}

// The shared parts are static raw pointers, so they are built and destroyed at fixed points in
// SetUpTestSuite and TearDownTestSuite, not during static initialisation. Only user_id belongs to
// a single test.
class SubstackIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifdef QUENLARK_ORIGIN_FROM_ENV
    home = new qt_fixture::ScratchHome("quenlark-substack-it");
    auto started = qt_fixture::start_standin();
    ASSERT_TRUE(started) << started.error();
    standin = new StandinProcess(std::move(*started));
    program = new qt_fixture::ProgramShell(clock, runtime);
    qt_shell = &program->shell();
    app = &program->app();
    ASSERT_TRUE(qt_shell->make_accessory());
    sign_in();
#endif
  }
  // Destroys in the reverse of the creation order. qt_shell and app point into program, so they
  // are only cleared. Deleting a null pointer does nothing, so this also holds when the setup was
  // compiled out or stopped early.
  static void TearDownTestSuite() {
    delete program;
    program = nullptr;
    qt_shell = nullptr;
    app = nullptr;
    delete standin;
    standin = nullptr;
    delete home;
    home = nullptr;
  }

  // Signs in on the stand-in's own form from a page of its origin, so the session cookie (HttpOnly) lands
  // in the shared persistent profile the way a real login puts it there.
  static void sign_in() {
    shell::WindowOptions o;
    o.label = "sign-in-helper";
    o.content = shell::WindowContent::url(substack::web_url("/sign-in"));
    o.title = "sign-in";
    o.focused = false;
    ASSERT_TRUE(qt_shell->build_window(o));
    // The shell runs the script once the page is there.
    ASSERT_TRUE(qt_shell->evaluate_script("sign-in-helper", R"JS((async () => {
      const form = new URLSearchParams({ email: 'writer@example.com', password: 'pw' });
      const resp = await fetch('/sign-in', { method: 'POST', body: form, credentials: 'include' });
      window.location.hash = 'signed-in:' + resp.status;
    })();)JS"));
    // The script runs asynchronously, so it reports through the URL fragment, which is polled
    // here. Any status other than 200 gives a different ending and the wait is not met; a failed
    // URL lookup counts as an empty string.
    ASSERT_TRUE(wait_until(
        [] { return qt_shell->current_url("sign-in-helper").value_or("").ends_with("#signed-in:200"); }));
    std::vector<shell::Cookie> cookies;
    // Page script cannot read an HttpOnly cookie, so the shell is asked for it. A failed lookup
    // counts as no cookies yet and is tried again.
    ASSERT_TRUE(wait_until([&] {
      cookies = qt_shell->cookies_for("sign-in-helper", substack::web_url("/"))
                    .value_or(std::vector<shell::Cookie>{});
      return !cookies.empty();
    }));
    token = new std::string(cookies.at(0).value);
    ASSERT_TRUE(qt_shell->close("sign-in-helper"));
  }

  void SetUp() override {
#ifndef QUENLARK_ORIGIN_FROM_ENV
    GTEST_SKIP()
        << "this build has the Substack origin compiled in; configure with -DQUENLARK_ORIGIN_FROM_ENV=ON";
#endif
    ASSERT_NE(token, nullptr);
    // The order is fixed: the reset drops the sessions, so restore_session must follow it, and the
    // user id is then read from the freshly reset configuration.
    ASSERT_TRUE(standin->control("POST", "/reset", "{}"));
    restore_session();
    user_id = json::parse(standin->control("GET", "/config")->body).at("user_id").get<std::int64_t>();
  }
  void TearDown() override {
    if (standin != nullptr) (void)standin->control("DELETE", "/faults");
  }
  // The profile keeps its cookie; the reset stand-in learns the same session again.
  void restore_session() {
    ASSERT_EQ(standin->control("POST", "/sessions", json{{"token", *token}}.dump())->status, 200);
  }

  json state() { return json::parse(standin->control("GET", "/state")->body); }
  // Returns the logged requests that match the query, which goes into the URL as written. Tests
  // that count the requests of one operation clear the log with DELETE /requests just before it.
  json requests(const std::string &query) {
    return json::parse(standin->control("GET", "/requests?" + query)->body).at("requests");
  }
  // A failed assertion here returns from this helper only: the failure is recorded, but the
  // calling test carries on. The message shows the reply's body for a wrong status and the
  // transport error when there was no reply.
  void control(const std::string &method, const std::string &path, const json &body) {
    const auto answer = standin->control(method, path, body.dump());
    ASSERT_TRUE(answer && answer->status == 200) << path << ": " << (answer ? answer->body : answer.error());
  }

  static inline qt_fixture::ScratchHome *home = nullptr;
  static inline StandinProcess *standin = nullptr;
  // The clock and the runtime are plain static objects, destroyed after main returns, so they
  // outlive program, which is constructed from them and deleted in TearDownTestSuite.
  static inline shell::RealClock clock;
  static inline shell::InlineRuntime runtime;
  static inline qt_fixture::ProgramShell *program = nullptr;
  static inline shell::QtShell *qt_shell = nullptr;
  static inline shell::App *app = nullptr;
  static inline std::string *token = nullptr;
  std::int64_t user_id = 0;
};

// Text that must survive the page script, the fragment and the stand-in byte for byte.
const std::string AWKWARD =
    "Quotes ' \" back\\slash line\xE2\x80\xA8sep </script> ${x} \xE2\x9D\xA4 caf\xC3\xA9";

TEST_F(SubstackIntegration, DraftsFromCreateToDeleteAndTheReaction) {
  // The text holds both kinds of quotes, a backslash, the line separator U+2028, a closing script
  // tag and a template placeholder, which can break a script that pastes text in without escaping
  // it.
  const auto id =
      off_ui([&] { return substack::create_draft(*app, doc_of(AWKWARD), "2030-01-02T03:04:05.000Z", {}); });
  ASSERT_TRUE(id) << id.error();
  const auto posted = requests("method=POST&path=/api/v1/comment/draft");
  ASSERT_EQ(posted.size(), 1u);
  // Compared as text and not as parsed JSON, so a different key order or different escaping fails
  // too.
  EXPECT_EQ(posted[0].at("body").get<std::string>(),
            substack::create_body(doc_of(AWKWARD), "2030-01-02T03:04:05.000Z", {}).value())
      << "the page re-serialises the body with its keys in our order";
  // The whole header is compared, so the session cookie must be sent and must be the only one.
  EXPECT_EQ(posted[0].at("headers").at("cookie").get<std::string>(), "substack.sid=" + *token);

  ASSERT_TRUE(off_ui(
      [&] { return substack::update_draft(*app, *id, doc_of("second words"), "2030-02-03T04:05:06.000Z"); }));

  // Four more drafts; two per page makes the listing three pages long.
  control("POST", "/drafts",
          {{"drafts", {{{"body", "s1"}}, {{"body", "s2"}}, {{"body", "s3"}}, {{"body", "s4"}}}}});
  control("POST", "/config", {{"drafts_page_size", 2}});
  // Clears the log so that the count below covers the listing alone: five drafts at two per page
  // are 2 + 2 + 1, three requests.
  control("DELETE", "/requests", json::object());
  const auto listed = off_ui([&] { return substack::fetch_drafts(*app); });
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 5u);
  // The first and last entries show that the pages are joined in order and that the update
  // replaced both the text and the trigger time.
  EXPECT_EQ((*listed)[0].id, *id);
  EXPECT_EQ((*listed)[0].body, "second words");
  EXPECT_EQ((*listed)[0].trigger_at, "2030-02-03T04:05:06.000Z");
  EXPECT_EQ((*listed)[4].body, "s4");
  EXPECT_EQ(requests("method=GET&path=/api/v1/feed/drafts").size(), 3u);

  ASSERT_TRUE(off_ui([&] { return substack::react_to_note(*app, *id); }));
  const auto reactions = state().at("reactions");
  ASSERT_EQ(reactions.size(), 1u);
  EXPECT_EQ(reactions[0].at("reaction"), "\xE2\x9D\xA4");
  EXPECT_EQ(reactions[0].at("tabId"), "for-you");

  ASSERT_TRUE(off_ui([&] { return substack::delete_draft(*app, *id); }));
  // The four seeded drafts are still there, so this loop does compare ids.
  for (const auto &d : state().at("drafts")) EXPECT_NE(d.at("id"), *id);
  // Deleting the same draft twice gives a predictable 404, which shows how a refused request comes
  // back: as an error text starting with the status. The window must be gone after this failure as
  // well.
  const auto again = off_ui([&] { return substack::delete_draft(*app, *id); });
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("API error: 404:")) << again.error();
  EXPECT_FALSE(qt_shell->window_exists("poster"));
}

TEST_F(SubstackIntegration, AwkwardTextRoundTripsThroughTheFragment) {
  control("POST", "/drafts", {{"drafts", {{{"body", AWKWARD}, {"trigger_at", "2030-01-01T00:00:00.000Z"}}}}});
  const auto listed = off_ui([&] { return substack::fetch_drafts(*app); });
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].body, AWKWARD);
}

TEST_F(SubstackIntegration, ImageOfTwoAndAHalfMegabytesInThreeChunks) {
  // Base64 turns every 3 bytes into 4 characters: 1,900,000 bytes become 2,533,336 characters plus
  // the data URI prefix, which is more than two chunks of about 1 MB and less than three.
  queue::MediaResultRaw image{std::vector<unsigned char>(1'900'000), "image/png"};
  // The fixed seed gives the same bytes on every run, and their irregular pattern makes a lost,
  // repeated or swapped chunk show up in the comparison at the end.
  std::mt19937 random(7);
  for (auto &b : image.bytes) b = static_cast<unsigned char>(random());
  const std::size_t uri_length = substack::make_data_uri(image).size();
  ASSERT_GT(uri_length, 2'000'000u);

  // The number of chunks and the length check appear only in the printed log, so the output is
  // captured. The capture ends before the assertions, which add the log to their messages.
  testing::internal::CaptureStdout();
  const auto id = off_ui([&] {
    return substack::upload_and_create_draft(*app, image, doc_of("with a picture"),
                                             "2030-01-01T00:00:00.000Z");
  });
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(id) << id.error() << "\n" << out;
  EXPECT_NE(out.find("[upload-draft] Sending 3 chunks of ~1MB each"), std::string::npos) << out;
  EXPECT_NE(out.find("[upload-draft] Data verified: got " + std::to_string(uri_length) + ", expected " +
                     std::to_string(uri_length)),
            std::string::npos);

  const auto s = state();
  ASSERT_EQ(s.at("images").size(), 1u);
  // The stored size is that of the raw bytes, not of the longer data URI, so the image was decoded
  // again on its way.
  EXPECT_EQ(s.at("images")[0].at("size"), image.bytes.size());
  ASSERT_EQ(s.at("drafts").size(), 1u);
  const auto &draft = s.at("drafts")[0];
  EXPECT_EQ(draft.at("id"), *id);
  EXPECT_EQ(draft.at("body"), "with a picture");
  ASSERT_EQ(draft.at("attachments").size(), 1u);
  const auto stored = standin->request("GET", "/img/" + s.at("images")[0].at("id").dump());
  ASSERT_TRUE(stored);
  // A plain truth check keeps a mismatch from printing nearly two megabytes of binary data.
  EXPECT_TRUE(stored->body == std::string(image.bytes.begin(), image.bytes.end()));
  EXPECT_FALSE(qt_shell->window_exists("poster"));
}

TEST_F(SubstackIntegration, TheRecoveryAndTheCheckTakeTurnsOnPoster) {
  // The service answers a draft creation 1.5 s late, and the second request starts 1.5 s after the first,
  // as when the recovery's listing meets a queue check's creation. Each must get its own answer.
  for (const bool creation_first : {true, false}) {
    ASSERT_TRUE(standin->control("POST", "/reset", "{}"));
    restore_session();
    control(
        "POST", "/faults",
        {{"pattern", "/api/v1/comment/draft"}, {"method", "POST"}, {"delay_ms", 1500}, {"count", nullptr}});
    // Both results start as errors, so a call that never ran fails its assertion with "not run".
    std::expected<std::int64_t, std::string> created = std::unexpected("not run");
    std::expected<std::vector<substack::SubstackDraft>, std::string> listed = std::unexpected("not run");
    const auto create = [&] {
      created = substack::create_draft(*app, doc_of("taking turns"), "2030-01-01T00:00:00.000Z", {});
    };
    const auto list = [&] { listed = substack::fetch_drafts(*app); };
    off_ui([&] {
      // The second request runs on its own thread. It must be joined before the lambda ends:
      // destroying a joinable std::thread terminates the program, and the join also makes its
      // result readable without a race.
      std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        creation_first ? list() : create();
      });
      creation_first ? create() : list();
      later.join();
      // The value means nothing; the results leave through created and listed.
      return 0;
    });
    ASSERT_TRUE(created) << created.error();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(state().at("drafts").size(), 1u);
    // The listing sees the new draft exactly when it came second.
    ASSERT_EQ(listed->size(), creation_first ? 1u : 0u);
    if (creation_first) {
      EXPECT_EQ(listed->at(0).id, *created);
    }
  }
  EXPECT_FALSE(qt_shell->window_exists("poster"));
}

TEST_F(SubstackIntegration, StatisticsOverProfilePages) {
  control("POST", "/drafts", {{"drafts", {{{"body", "for the id"}}}}});
  const auto uid = off_ui([&] { return substack::get_substack_user_id(*app); });
  ASSERT_TRUE(uid) << uid.error();
  EXPECT_EQ(*uid, user_id);

  // Six feed items, two per page: three pages; three of the items are not the user's own feed notes.
  control("POST", "/config", {{"profile_page_size", 2}});
  // The pages hold 11 and 12, then 0 and 14, then 15 and 13. The middle page yields no note at
  // all, so reaching 13 shows that paging does not stop at a page whose items are all filtered
  // out. Item 12 is a feed note nested under "comment".
  control("POST", "/profile",
          {{"user_id", user_id},
           {"items",
            {{{"id", 11},
              {"body", std::string(300, 'a')},
              {"date", "2025-06-01T07:00:00Z"},
              {"reaction_count", 4},
              {"restacks", 1},
              {"children_count", 2}},
             {{"type", "comment"}, {"comment", {{"type", "feed"}, {"id", 12}, {"body", "no reactions"}}}},
             {{"id", 0}, {"body", "id zero"}},
             {{"type", "comment"}, {"comment", {{"type", "post"}, {"id", 14}, {"body", "a post"}}}},
             {{"type", "restack"}, {"id", 15}},
             {{"id", 13}, {"body", "third"}, {"reaction_count", 1}}}}});
  control("DELETE", "/requests", json::object());
  const auto notes = off_ui([&] { return substack::fetch_note_stats(*app, user_id); });
  ASSERT_TRUE(notes) << notes.error();
  // Keyed by id so that the checks do not depend on order. The size is asserted first because
  // operator[] would quietly add an empty entry for a missing id.
  std::map<std::int64_t, substack::NoteStats> by_id;
  for (const auto &n : *notes) by_id[n.id] = n;
  ASSERT_EQ(by_id.size(), 3u);
  // The 300-character body is cut to 250. The last three numbers are the reactions, the restacks
  // and the children count.
  EXPECT_EQ(by_id[11], (substack::NoteStats{11, std::string(250, 'a'), "2025-06-01T07:00:00Z", 4, 1, 2}));
  EXPECT_EQ(by_id[12], (substack::NoteStats{12, "no reactions", "", 0, 0, 0}));  // keys missing in the feed
  EXPECT_EQ(by_id[13].likes, 1);
  EXPECT_EQ(requests("path=/api/v1/reader/feed/profile/").size(), 3u);
  EXPECT_FALSE(qt_shell->window_exists("stats-fetcher"));
}

TEST_F(SubstackIntegration, StatisticsCutBodiesAtAWholeCharacter) {
  // An emoji is two UTF-16 units: across units 249/250 the page keeps the 249 before it; at 248/249 it
  // keeps all of it.
  const std::string emoji = "\xF0\x9F\x98\x80";
  control("POST", "/profile",
          {{"user_id", user_id},
           {"items",
            {{{"id", 21}, {"body", std::string(249, 'a') + emoji + "tail"}},
             {{"id", 22}, {"body", std::string(248, 'b') + emoji + "tail"}}}}});
  const auto notes = off_ui([&] { return substack::fetch_note_stats(*app, user_id); });
  ASSERT_TRUE(notes) << notes.error();
  std::map<std::int64_t, std::string> bodies;
  for (const auto &n : *notes) bodies[n.id] = n.body;
  // The kept bodies are 249 and 252 bytes long in UTF-8, so the limit of 250 does not count bytes.
  // Comparing whole maps also catches an extra or a missing note.
  EXPECT_EQ(bodies, (std::map<std::int64_t, std::string>{{21, std::string(249, 'a')},
                                                         {22, std::string(248, 'b') + emoji}}));
}

TEST_F(SubstackIntegration, StatisticsStopAfterTwentyPages) {
  json items = json::array();
  // Ids start at 1 because an item with id 0 is dropped. At one item per page, 25 items would take
  // 25 requests.
  for (int i = 1; i <= 25; ++i) items.push_back({{"id", i}, {"body", "n" + std::to_string(i)}});
  control("POST", "/config", {{"profile_page_size", 1}});
  control("POST", "/profile", {{"user_id", user_id}, {"items", items}});
  control("DELETE", "/requests", json::object());
  const auto notes = off_ui([&] { return substack::fetch_note_stats(*app, user_id); });
  ASSERT_TRUE(notes) << notes.error();
  // Reaching the page limit is not an error: the call succeeds with the first 20 notes and the
  // other five are left out.
  EXPECT_EQ(notes->size(), 20u);
  EXPECT_EQ(requests("path=/api/v1/reader/feed/profile/").size(), 20u);
}

TEST_F(SubstackIntegration, EndedSessionAndSilentPage) {
  ASSERT_EQ(standin->control("DELETE", "/sessions", json{{"token", *token}}.dump())->status, 200);
  const auto refused = off_ui([&] { return substack::fetch_drafts(*app); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("API error: 401:{")) << refused.error();
  const auto stats = off_ui([&] { return substack::get_substack_user_id(*app); });
  ASSERT_FALSE(stats);
  EXPECT_TRUE(stats.error().starts_with("API error: 401:")) << stats.error();
  // Without the session the next request would end in a 401 and never test the silent case.
  restore_session();

  control("POST", "/faults", {{"pattern", "/api/v1/feed/drafts"}, {"hang", true}, {"count", nullptr}});
  QElapsedTimer timer;
  timer.start();
  const auto silent = off_ui([&] {
    return substack::webview_request(*app, "GET", "/api/v1/feed/drafts?limit=50", std::nullopt, 4);
  });
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "Request timed out — no response from webview");
  // Only a lower bound, since a slow machine may take longer. For the argument 4 it comes to 5000
  // + 2000 + 1500 = 8500 ms.
  EXPECT_GE(timer.elapsed(), 5000 + 4 * 500 + 1500);
  EXPECT_FALSE(qt_shell->window_exists("poster"));
}

// The sign-in page comes later than the request's wait for it: the request script still runs in that page,
// not in the window's empty first document, and gets its answer.
TEST_F(SubstackIntegration, SignInPageSlowerThanTheLoadWait) {
  control("POST", "/drafts", {{"drafts", {{{"body", "still there"}}}}});
  // The delay is longer than the 5000 ms in the previous test's sum. With 20 as the last argument
  // that sum is 16,500 ms, which leaves time for the late page and the answer.
  control("POST", "/faults", {{"pattern", "^/sign-in"}, {"method", "GET"}, {"delay_ms", 6500}});
  const auto listed = off_ui([&] {
    return substack::webview_request(*app, "GET", "/api/v1/feed/drafts?limit=50", std::nullopt, 20);
  });
  ASSERT_TRUE(listed) << listed.error();
  // webview_request returns the response as unparsed text, so the planted draft is looked for as a
  // substring.
  EXPECT_NE(listed->find("still there"), std::string::npos) << *listed;
  // A single request means that the late page was waited for and not loaded a second time.
  EXPECT_EQ(requests("method=GET&path=/sign-in").size(), 1u);
}

}  // namespace

// InitGoogleTest goes first so that it takes its own flags out of argc and argv before Qt gets
// them. The tests run inside the application because Qt WebEngine needs one, and their result
// becomes the exit code.
int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return qt_fixture::run_with_application(argc, argv, [] { return RUN_ALL_TESTS(); });
}
