// The Substack session and the login watcher against the FakeShell, the VirtualClock and a scripted HTTPS
// client: every wait of the watcher and the probe is instant and recorded.

#include "auth/auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "app/command_list.hpp"
#include "commands/table.hpp"
#include "substack/bridge.hpp"
#include "substack/origin.hpp"
#include "substack/probe.hpp"
#include "testing/fake_https_client.hpp"
#include "testing/rig.hpp"
#include "testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Event = shell::FakeShell::Event;

// A final line feed adds no empty entry: "a\nb\n" gives two lines, and an empty text gives none.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

unsigned mode_of(const fs::path &path) {
  struct stat st {};
  // A path that cannot be examined gives 0, which fails a comparison with 0600.
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so an
  // owner-only file compares equal to 0600.
  return st.st_mode & 07777;
}

// The session state's value; the lock never fails here.
std::optional<std::string> held(const auth::AuthState &state) {
  const auto value = state.get();
  EXPECT_TRUE(value);
  // The outer level tells whether the read worked, the inner one whether a value is held. A failed
  // read is reported above and then looks like an empty state.
  return value ? *value : std::nullopt;
}

shell::Cookie cookie(std::string name, std::string value) {
  shell::Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  return c;
}

// The whole text has to match, operation and label, as in "close poster", so the same operation on
// another window is not counted.
long count_calls(const shell::FakeShell &fake, const std::string &call) {
  const auto calls = fake.calls();
  return std::count(calls.begin(), calls.end(), call);
}

std::vector<milliseconds> ms(std::initializer_list<int> values) {
  std::vector<milliseconds> out;
  for (int v : values) out.emplace_back(v);
  return out;
}

// Wires the session state and the scripted HTTPS client into the rig's App. The watcher and the
// probe run on the test's own thread, so a test acts in the middle of them through the clock's
// sleep hook or a page handler, both set up beforehand.
class Auth : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    unsetenv("QUENLARK_SUBSTACK_ORIGIN");
    app.auth_state = &state;
    app.https = &https;
    // Scripted user actions, by the number of the wait they follow; a watcher that never ends is cut off.
    clock.on_sleep([this](shell::Clock::time_point) {
      // Counted before the lookup, so the first wait is number 1 and an action stored under 3 runs
      // during the third wait.
      ++sleeps_seen;
      if (const auto it = at_sleep.find(sleeps_seen); it != at_sleep.end()) it->second();
      // Closing the window is what ends a watcher, so a faulty loop fails on its expectations
      // instead of hanging the run. The limit is far above the longest watcher script here, which
      // ends at wait 8.
      if (sleeps_seen > 500) fake.user_close("login");
    });
  }

  // The real page navigates; here the window is rebuilt under its label with the new address.
  void navigate(const std::string &label, const std::string &address) {
    auto window = fake.window(label);
    ASSERT_TRUE(window);
    // The options are copied before the close, so the new window differs from the old one in its
    // address alone.
    auto options = window->options;
    options.content = shell::WindowContent::url(address);
    fake.user_close(label);
    ASSERT_TRUE(fake.build_window(options));
  }

  // Puts the text in place without the program's own writer, so a test can start from a malformed
  // file or one with wider permissions.
  void write_cookie_file(const std::string &text) {
    fs::create_directories(data_dir());
    std::ofstream(data_dir() / "cookie.json", std::ios::binary) << text;
  }

  // Declared first, because the references below bind to its parts and need it constructed before
  // them.
  rig::Rig rig_;
  shell::FakeShell &fake = rig_.fake;
  shell::VirtualClock &clock = rig_.clock;
  shell::InlineRuntime &runtime = rig_.runtime;
  FakeHttpsClient https;
  auth::AuthState state;
  shell::App &app = rig_.app;
  // Runs on through the whole test and is not reset between runs, so a test with several runs has
  // to add its wait numbers to the current count.
  int sleeps_seen = 0;
  std::map<int, std::function<void()>> at_sleep;
};

// ---- cookie file ----

TEST_F(Auth, SetCookieWritesTheExactFileOwnerOnlyAndReadsBackUnchanged) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"s%3Aabc.def", R"("s%3Aabc.def")"},
      {"with \"quotes\" and \\backslash\\", R"("with \"quotes\" and \\backslash\\")"},
      {"Grüße ñ 日本", "\"Grüße ñ 日本\""},
      {"", R"("")"},
  };
  testing::internal::CaptureStderr();
  for (const auto &[value, literal] : cases) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(auth::set_cookie(value, state, app));
    // The comparison is byte for byte: an indent of two spaces, and no line feed after the closing
    // brace.
    EXPECT_EQ(read_file(data_dir() / "cookie.json"), "{\n  \"substack_sid\": " + literal + "\n}");
    EXPECT_EQ(mode_of(data_dir() / "cookie.json"), 0600u);
    EXPECT_EQ(auth::load_persisted_cookie(), std::optional<std::string>(value));
    EXPECT_EQ(held(state), std::optional<std::string>(value));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the value is never written to a line";
  // The shell is shared by the loop, so four cases leave four events in its record.
  EXPECT_EQ(fake.events(), std::vector<Event>(cases.size(), Event{"auth-changed", "true"}));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator{}), 1);
}

TEST_F(Auth, AWiderFileIsNarrowedToOwnerOnly) {
  // Opening and rewriting an existing file leaves its mode alone, so this half starts from 0644
  // and requires that storing ends with 0600 all the same.
  write_cookie_file("{}");
  fs::permissions(data_dir() / "cookie.json", fs::perms(0644));
  const mode_t old_mask = ::umask(0);  // a permissive umask must not widen a new file either
  auth::store_cookie(app, "secret");
  ::umask(old_mask);
  EXPECT_EQ(mode_of(data_dir() / "cookie.json"), 0600u);

  fs::remove(data_dir() / "cookie.json");
  // With the file gone, the mode now comes from its creation. A umask of 0 takes no bits away, so
  // 0600 has to come from the program itself.
  const mode_t restore = ::umask(0);
  ASSERT_TRUE(auth::persist_cookie("secret"));
  ::umask(restore);
  EXPECT_EQ(mode_of(data_dir() / "cookie.json"), 0600u);
}

TEST_F(Auth, StoredFilesAreReadOnlyInTheExpectedForm) {
  // Accepted is an object with a string under a top-level substack_sid; other keys and white space
  // around the object do no harm. Another type, an array, a nested or repeated key, anything after
  // the object and bytes that are not UTF-8 all give no value.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"{\n  \"substack_sid\": \"abc\"\n}", "abc"},
      {"  \n{\"other\": 1, \"substack_sid\": \"abc\", \"more\": [true]}\n\t ", "abc"},
      {R"({"substack_sid": ""})", ""},
      {R"({"substack_sid": 42})", std::nullopt},
      {R"(["substack_sid", "abc"])", std::nullopt},
      {R"({"substack_sid": "abc"} trailing)", std::nullopt},
      {R"({"substack_sid": "abc"}{})", std::nullopt},
      {R"({"substack_sid": "abc", "substack_sid": "def"})", std::nullopt},
      {R"({"nested": {"substack_sid": "abc"}})", std::nullopt},
      {R"({"substack_sid": null})", std::nullopt},
      {"{\"substack_sid\": \"ab\xff\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &[text, expected] : cases) {
    SCOPED_TRACE(text);
    write_cookie_file(text);
    EXPECT_EQ(auth::load_persisted_cookie(), expected);
  }
  // A cookie file far larger than one cookie, or one that is no plain file, is not read.
  write_cookie_file(R"({"substack_sid": ")" + std::string(std::size_t{64} << 10, 'a') + "\"}");
  // The text is well-formed JSON of 65,556 bytes, 65,536 letters and 20 characters around them, so
  // its size is what rules it out.
  EXPECT_EQ(auth::load_persisted_cookie(), std::nullopt);
  fs::remove(data_dir() / "cookie.json");
  EXPECT_EQ(auth::load_persisted_cookie(), std::nullopt);
  // Opening a FIFO for reading normally blocks until a writer comes, so a loader that simply
  // opened the path would hang the test here.
  ASSERT_EQ(::mkfifo((data_dir() / "cookie.json").c_str(), 0600), 0);
  EXPECT_EQ(auth::load_persisted_cookie(), std::nullopt);
}

TEST_F(Auth, SetCookieWriteFailuresKeepTheValueAndEmitNothing) {
  // The data directory cannot be created: HOME is a file.
  std::ofstream(home_ / "plain-file") << "x";
  // No folder can be made below a plain file, whichever user runs the test. Taking permissions
  // away would not stop root.
  setenv("HOME", (home_ / "plain-file").c_str(), 1);
  auto result = auth::set_cookie("first", state, app);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to create dir: ")) << result.error();
  // Some detail has to follow the fixed text, not the prefix alone.
  EXPECT_GT(result.error().size(), std::string("Failed to create dir: ").size());
  // The state takes the value although nothing reached the disk, so the session can go on in
  // memory until the program ends.
  EXPECT_EQ(held(state), std::optional<std::string>("first"));

  // The file cannot be written: a directory stands at its path.
  setenv("HOME", home_.c_str(), 1);
  // This makes cookie.json itself a folder, so the directory step succeeds and the failure comes
  // from the write step.
  fs::create_directories(data_dir() / "cookie.json");
  result = auth::set_cookie("second", state, app);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to write cookie: ")) << result.error();
  EXPECT_EQ(held(state), std::optional<std::string>("second"));
  EXPECT_TRUE(fake.events().empty());

  // store_cookie ignores the failure and still announces the login.
  auth::store_cookie(app, "third");
  EXPECT_EQ(held(state), std::optional<std::string>("third"));
  // This is the first event of the test: the two failed set_cookie calls before it added none.
  EXPECT_EQ(fake.events(), (std::vector<Event>{{"auth-changed", "true"}}));
}

// ---- session header, direct check, commands ----

TEST_F(Auth, SessionHeaderRefusesControlCharactersButTab) {
  // Tab and the bytes of UTF-8 text may go into a header; the other control characters tried here
  // may not. The NUL case gives its length, since a plain literal would end at the NUL and test
  // "a". The z ends the hex escape before it, which would take in a following hex digit.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"abc", true},
      {"a\tb", true},
      {"", true},
      {"Grüße", true},
      {"a\nb", false},
      {"a\rb", false},
      {std::string("a\0b", 3), false},
      {"a\x08z", false},
      {"a\x1fz", false},
      {"a\x7fz", false},
  };
  for (const auto &[value, has_header] : cases) {
    SCOPED_TRACE(value);
    const auto headers = auth::auth_headers(value);
    if (has_header) {
      // The value goes into the header as it stands, without any encoding.
      EXPECT_EQ(headers, (https::Headers{{"Cookie", "substack.sid=" + value}}));
    } else {
      // A refused value leaves the header out altogether; it is not sent cut or altered.
      EXPECT_TRUE(headers.empty());
    }
  }
}

TEST_F(Auth, DirectCheckAcceptsExactly2xx) {
  // Both edges of the range are covered: 199 and 300 are refused, 200 and 299 accepted. A redirect
  // counts as a refusal, and so does a transport failure, which has no status at all.
  const std::vector<std::pair<std::expected<int, std::string>, bool>> cases = {
      {200, true},  {204, true},
      {299, true},  {199, false},
      {300, false}, {302, false},
      {401, false}, {403, false},
      {500, false}, {std::unexpected(std::string("connection refused")), false},
  };
  for (const auto &[answer, accepted] : cases) {
    https.answer(answer);
    EXPECT_EQ(auth::verify_auth(app, "v"), accepted) << (answer ? std::to_string(*answer) : answer.error());
  }
  const auto sent = https.requests().back();
  EXPECT_EQ(sent.url, "https://substack.com/api/v1/activity/unread");
  EXPECT_EQ(sent.headers, (https::Headers{{"Cookie", "substack.sid=v"}}));

  // A line break in the value: the check goes out without a Cookie header.
  EXPECT_FALSE(auth::verify_auth(app, "a\nb"));
  // The proof lies in the recorded request: it was sent, but with no headers.
  EXPECT_TRUE(https.requests().back().headers.empty());

  // This App is given a state but no HTTPS client; the check then answers false.
  shell::App without_client{fake, clock, runtime, &state};
  EXPECT_FALSE(auth::verify_auth(without_client, "v"));
}

TEST_F(Auth, CommandsReadAndWriteTheRegisteredSessionState) {
  const auto table = commands::build_command_table();
  // The answer comes through a callback and is read as soon as dispatch returns, so async commands
  // depend on the rig's inline runtime to have finished by then. If no answer came, value() throws
  // and the test fails.
  const auto call = [&](shell::App &a, std::string_view name, const nlohmann::json &args) {
    std::optional<commands::Answer> answer;
    table.dispatch(a, name, args, [&](commands::Answer r) { answer = std::move(r); });
    return answer.value();
  };
  // check_auth can wait for a network request, so it is async. The cookie commands send no
  // request, as the count of two further down confirms.
  EXPECT_EQ(table.kind_of("check_auth"), commands::Kind::async);
  EXPECT_EQ(table.kind_of("get_cookie"), commands::Kind::sync);
  EXPECT_EQ(table.kind_of("set_cookie"), commands::Kind::sync);
  EXPECT_EQ(table.kind_of("show_login_window"), commands::Kind::async);

  // Empty state: check_auth is false without any request.
  EXPECT_EQ(call(app, "check_auth", nlohmann::json::object()), nlohmann::ordered_json(false));
  EXPECT_TRUE(https.requests().empty());
  EXPECT_EQ(call(app, "get_cookie", nlohmann::json::object()), nlohmann::ordered_json(nullptr));

  // Success is answered with JSON null, the same answer that get_cookie gives for an empty state.
  EXPECT_EQ(call(app, "set_cookie", {{"cookie", "abc"}}), nlohmann::ordered_json(nullptr));
  EXPECT_EQ(call(app, "get_cookie", nlohmann::json::object()), nlohmann::ordered_json("abc"));
  https.answer(200);
  EXPECT_EQ(call(app, "check_auth", nlohmann::json::object()), nlohmann::ordered_json(true));
  https.answer(401);
  // The result is not remembered between calls: the same cookie gives true on 200 and false on the
  // 401 that follows, with one request for each check.
  EXPECT_EQ(call(app, "check_auth", nlohmann::json::object()), nlohmann::ordered_json(false));
  EXPECT_EQ(https.requests().size(), 2u);
  EXPECT_EQ(fake.events(), (std::vector<Event>{{"auth-changed", "true"}}));

  // Without a registered state the commands answer with an error, which callers can tell from the
  // false or null of an empty state.
  shell::App unregistered{fake, clock, runtime};
  for (const char *name : {"check_auth", "get_cookie"}) {
    const auto answer = call(unregistered, name, nlohmann::json::object());
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), "Auth state not available");
  }
}

// ---- start-up task and probe ----

TEST_F(Auth, StartupWithoutACookieFile) {
  testing::internal::CaptureStderr();
  auth::init_auth(app);
  EXPECT_EQ(lines_of(testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"[auth] No persisted cookie found"});
  // The pages get an auth-changed event on each start-up path tested here, including this one,
  // which makes neither a request nor a window.
  EXPECT_EQ(fake.events(), (std::vector<Event>{{"auth-changed", "false"}}));
  EXPECT_TRUE(https.requests().empty());
  EXPECT_EQ(held(state), std::optional<std::string>());
  EXPECT_TRUE(fake.window_labels().empty());
}

TEST_F(Auth, StartupWithARejectedCookieRunsNoProbe) {
  // A refusal by the service and a transport failure are handled alike at start-up: the same line,
  // the same event and an empty state.
  for (const auto &answer : {std::expected<int, std::string>(401),
                             std::expected<int, std::string>(std::unexpected(std::string("no network")))}) {
    // Each case has its own shell and App in place of the fixture's, so its events and calls start
    // from nothing. The clock, the state and the HTTPS client stay shared.
    shell::FakeShell fake;
    shell::App app{fake, clock, runtime, &state, &https};
    write_cookie_file(auth::render_persisted_cookie({"stale"}));
    https.answer(answer);
    testing::internal::CaptureStderr();
    auth::init_auth(app);
    EXPECT_EQ(lines_of(testing::internal::GetCapturedStderr()),
              std::vector<std::string>{"[auth] Persisted cookie is invalid — need re-login"});
    EXPECT_EQ(fake.events(), (std::vector<Event>{{"auth-changed", "false"}}));
    EXPECT_EQ(count_calls(fake, "build_window poster"), 0);
    // The state stays empty although the file holds a value, so a later check_auth answers false
    // without a request.
    EXPECT_EQ(held(state), std::optional<std::string>());
    EXPECT_EQ(auth::load_persisted_cookie(), std::optional<std::string>("stale"))
        << "kept for the next start";
  }
}

TEST_F(Auth, StartupProbeDecidesWhatThePagesAreTold) {
  // page_answer is the address fragment that the probe's page leaves, or none for a page that
  // stays silent. logged_in is the payload expected in the event.
  struct Case {
    std::optional<std::string> page_answer;
    bool logged_in;
    std::string line;
  };
  // Of these answers only OK:true counts as a web session. The two refusals, a failed fetch with
  // status 0 and silence end in the same line and a false event.
  const std::vector<Case> cases = {
      {"OK:true", true, "[auth] Cookie + webview session valid"},
      {"ERR:401", false, "[auth] Cookie valid but webview session missing — need re-login"},
      {"ERR:403", false, "[auth] Cookie valid but webview session missing — need re-login"},
      {"ERR:0:Failed to fetch", false, "[auth] Cookie valid but webview session missing — need re-login"},
      {std::nullopt, false, "[auth] Cookie valid but webview session missing — need re-login"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line + " " + c.page_answer.value_or("(no answer)"));
    shell::FakeShell fake;
    shell::App app{fake, clock, runtime, &state, &https};
    // The state is shared, and the case before left "good" in it. Without this reset, the check of
    // the held value below would pass even if init_auth stored nothing.
    ASSERT_TRUE(state.set(std::nullopt));
    write_cookie_file(auth::render_persisted_cookie({"good"}));
    // The direct check has to pass first, because a rejected cookie ends the start-up before the
    // probe.
    https.answer(200);
    fake.set_page_handler("poster", [&](const std::string &) { return c.page_answer; });
    testing::internal::CaptureStderr();
    auth::init_auth(app);
    EXPECT_EQ(lines_of(testing::internal::GetCapturedStderr()), std::vector<std::string>{c.line});
    // The event follows the probe and not the direct check, which got 200 in all five cases.
    EXPECT_EQ(fake.events(), (std::vector<Event>{{"auth-changed", c.logged_in ? "true" : "false"}}));
    // The scheduler keeps the value either way, and the direct check still accepts it.
    EXPECT_EQ(held(state), std::optional<std::string>("good"));
    EXPECT_EQ(auth::check_auth(state, app), true);
    EXPECT_FALSE(fake.window("poster")) << "the probe window is closed";
  }
}

TEST_F(Auth, ProbeWindowAndWaits) {
  // A `poster` window left open is closed first, and the probe's own is built 500 ms later.
  shell::WindowOptions stale;
  stale.label = "poster";
  stale.content = shell::WindowContent::url("https://substack.com/x");
  ASSERT_TRUE(fake.build_window(stale));
  std::optional<shell::FakeWindow> seen;
  fake.set_page_handler("poster", [&](const std::string &) {
    // The window is copied while its script is evaluated, because it is already closed when
    // check_webview_auth returns.
    seen = fake.window("poster");
    return std::optional<std::string>("OK:true");
  });
  EXPECT_TRUE(substack::check_webview_auth(app));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->options.content.target, "https://substack.com/sign-in");
  EXPECT_EQ(seen->options.content.kind, shell::WindowContent::Kind::external_url);
  EXPECT_EQ(seen->options.title, "poster");
  EXPECT_EQ(seen->width, 400);
  EXPECT_EQ(seen->height, 300);
  EXPECT_FALSE(seen->visible);
  EXPECT_FALSE(seen->physical_position) << "the probe window is not moved";
  EXPECT_EQ(seen->scripts, std::vector<std::string>{substack::webview_probe_script()});
  // The first 500 ms follow the closing of the stale window, 5000 ms let the page load, and the
  // last 500 ms come before the first poll, which finds the answer.
  EXPECT_EQ(clock.sleeps(), ms({500, 5000, 500}));
  const auto calls = fake.calls();
  // Entry 0 is the test's own build of the stale window, so entries 1 and 2 are the first calls of
  // the probe. The close has to come before the build because both windows use the same label.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.begin() + 3),
            (std::vector<std::string>{"close poster", "build_window poster"}));
}

TEST_F(Auth, ProbeOfAPageThatNeverAnswers) {
  // 20 polls of 500 ms, then the window is closed.
  fake.set_page_handler("poster", [](const std::string &) { return std::optional<std::string>(); });
  // Marks where this probe begins in the clock's record, so that the comparison covers its waits
  // alone.
  const auto before = clock.sleeps().size();
  EXPECT_FALSE(substack::check_webview_auth(app));
  const auto sleeps = clock.sleeps();
  // No stale window has to be closed here, so there is no wait before the build: one load wait and
  // 20 polls make 5000 + 20 x 500 = 15,000 ms of virtual time.
  std::vector<milliseconds> expected{milliseconds(5000)};
  expected.insert(expected.end(), 20, milliseconds(500));
  EXPECT_EQ(std::vector<milliseconds>(sleeps.begin() + static_cast<long>(before), sleeps.end()), expected);
  EXPECT_EQ(count_calls(fake, "current_url poster"), 20);
  EXPECT_FALSE(fake.window("poster"));
}

TEST_F(Auth, ProbeFailuresCountAsNoSession) {
  struct Case {
    const char *what;
    std::string operation;            // fails with "broken" from the start
    std::optional<int> answer_after;  // the wait after which the failure stops and the page answers
    bool session;
    long polls;
    long closes;
  };
  // Without a window there is nothing to poll or close. A window whose page cannot be asked is
  // closed without a single poll. An address that cannot be read uses up a poll but does not end
  // the probe.
  const std::vector<Case> cases = {
      {"the build fails", "build_window", std::nullopt, false, 0, 0},
      {"the script cannot be evaluated: the window is closed at once", "evaluate_script", std::nullopt, false,
       0, 1},
      {"unreadable addresses are polls without an answer; an answer after them still counts", "current_url",
       6 /* the wait before the build, the load and four failed polls */, true, 5, 1},
  };
  for (const auto &c : cases) {
    shell::FakeShell fake;
    shell::App app{fake, clock, runtime, &state, &https};
    fake.fail(c.operation, "broken", "poster");
    // An action left from an earlier case would refer to that case's shell, which no longer
    // exists.
    at_sleep.clear();
    if (c.answer_after) {
      // The number is counted from the waits already seen. Wait 1 of this run is the load, and
      // waits 2 to 5 each lead to a poll that fails. The address becomes readable during wait 6,
      // so the fifth poll finds the answer.
      at_sleep[sleeps_seen + *c.answer_after] = [&fake] {
        fake.clear_failures();
        fake.set_fragment("poster", "OK:true");
      };
    }
    EXPECT_EQ(substack::check_webview_auth(app), c.session) << c.what;
    EXPECT_EQ(count_calls(fake, "current_url poster"), c.polls) << c.what;
    EXPECT_EQ(count_calls(fake, "close poster"), c.closes) << c.what;
  }
}

// ---- login window and watcher ----

class Login : public Auth {
 protected:
  // Starts the watcher on the window that show_login_window built, as the runtime would.
  std::vector<std::string> watch() {
    // The watcher runs on this thread until it returns, so whatever is to happen meanwhile has to
    // be scripted before the call.
    testing::internal::CaptureStderr();
    auth::run_login_watcher(app);
    return lines_of(testing::internal::GetCapturedStderr());
  }
  // Builds the window directly, because show_login_window would also spawn a watcher, and the
  // rig's inline runtime would run that one to its end inside the call.
  void open_window() { ASSERT_TRUE(fake.build_window(auth::login_window())); }
};

// Keeps the spawned tasks without running them, so a test can count watchers and look at the open
// window while none of them is active.
class QueuedRuntime final : public shell::Runtime {
 public:
  void spawn(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  std::vector<std::function<void()>> tasks;
};

TEST_F(Login, ShowLoginWindowBuildsOneWindowWithOneWatcher) {
  QueuedRuntime queued;
  shell::App a{fake, clock, queued, &state, &https};
  ASSERT_TRUE(auth::show_login_window(a));
  const auto w = fake.window("login");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->options.content.kind, shell::WindowContent::Kind::external_url);
  EXPECT_EQ(w->options.content.target, "https://substack.com/sign-in");
  EXPECT_EQ(w->options.title, "Log in to Substack");
  EXPECT_EQ(w->width, 450);
  EXPECT_EQ(w->height, 650);
  EXPECT_TRUE(w->options.resizable);
  EXPECT_TRUE(w->visible);
  EXPECT_EQ(queued.tasks.size(), 1u);

  // Again while it is open: brought forward, nothing new.
  ASSERT_TRUE(fake.hide("login"));
  // The window was hidden just before, so the visible flag checked next has to come from this
  // call.
  ASSERT_TRUE(auth::show_login_window(a));
  EXPECT_TRUE(fake.window("login")->visible);
  EXPECT_TRUE(fake.window("login")->focused);
  EXPECT_EQ(count_calls(fake, "build_window login"), 1);
  // The watcher that was started with the window still serves it, so showing the window again must
  // not add a second one.
  EXPECT_EQ(queued.tasks.size(), 1u);

  // Failures to show or focus are ignored.
  fake.fail("show", "gone", "login");
  fake.fail("focus", "gone", "login");
  EXPECT_TRUE(auth::show_login_window(a));

  // A failed build: the shell's error after the fixed text, and no watcher.
  shell::FakeShell broken;
  shell::App b{broken, clock, queued, &state, &https};
  broken.fail("build_window", "no display", "login");
  const auto failed = auth::show_login_window(b);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to create login window: no display");
  // Both Apps share the queue, so the one task is still that of the first window and the failed
  // build added none.
  EXPECT_EQ(queued.tasks.size(), 1u);
}

TEST_F(Login, ClosedOnTheSignInPage) {
  open_window();
  at_sleep[3] = [this] { fake.user_close("login"); };
  EXPECT_EQ(watch(), std::vector<std::string>{"[auth] Login window closed"});
  // The watcher looks at the window after each wait of 2000 ms. The window goes during the third,
  // and the look that follows ends the loop.
  EXPECT_EQ(clock.sleeps(), ms({2000, 2000, 2000}));
  EXPECT_TRUE(fake.events().empty());
  // Giving up the login leaves nothing behind: no event, no file and no value in the state.
  EXPECT_FALSE(fs::exists(data_dir() / "cookie.json"));
  EXPECT_EQ(held(state), std::optional<std::string>());
}

TEST_F(Login, SignInAddressesAreNeverInspected) {
  open_window();
  // This address and the next one count as sign-in pages in spite of their query parts, so the
  // watcher keeps waiting.
  at_sleep[2] = [this] { navigate("login", "https://substack.com/account/login?next=%2F"); };
  at_sleep[3] = [this] { navigate("login", "https://substack.com/sign-in?step=code"); };
  // From here on the address cannot be read. The watcher neither ends nor takes the user for
  // signed in; it waits until the close at wait 6.
  at_sleep[4] = [this] { fake.fail("current_url", "busy", "login"); };
  at_sleep[6] = [this] { fake.user_close("login"); };
  EXPECT_EQ(watch(), std::vector<std::string>{"[auth] Login window closed"});
  EXPECT_EQ(count_calls(fake, "cookies_for login"), 0);
  EXPECT_EQ(count_calls(fake, "evaluate_script login"), 0);
}

TEST_F(Login, CookieFromTheWebViewIsStored) {
  open_window();
  at_sleep[2] = [this] {
    navigate("login", "https://substack.com/home");
    // The name has to match in full, so substack.sid2 is passed over although it begins the same
    // way. Of the two cookies named substack.sid, the first one is taken.
    fake.set_cookies("login", {cookie("substack.sid2", "not-this"), cookie("other", "x"),
                               cookie("substack.sid", "s%3Athe-value"), cookie("substack.sid", "second")});
  };
  EXPECT_EQ(watch(), (std::vector<std::string>{"[auth] User navigated away from sign-in, checking cookies...",
                                               "[auth] Found substack.sid — storing cookie"}));
  // The value is kept as the web view gave it, with %3A left encoded, unlike a value from the
  // address fragment, which is decoded.
  EXPECT_EQ(held(state), std::optional<std::string>("s%3Athe-value"));
  EXPECT_EQ(auth::load_persisted_cookie(), std::optional<std::string>("s%3Athe-value"));
  EXPECT_EQ(mode_of(data_dir() / "cookie.json"), 0600u);
  EXPECT_EQ(fake.events(), (std::vector<Event>{{"auth-changed", "true"}}));
  EXPECT_FALSE(fake.window("login"));
  // A cookie found in the web view settles the login, so the in-page check is not run.
  EXPECT_EQ(count_calls(fake, "evaluate_script login"), 0);
}

TEST_F(Login, WithoutACookieOrASessionTheCheckRepeatsUntilClosed) {
  open_window();
  at_sleep[1] = [this] { navigate("login", "https://substack.com/home"); };
  fake.fail("cookies_for", "cookie store unavailable", "login");
  // Closed during the third pass's in-page wait; the next pass reports it.
  at_sleep[6] = [this] { fake.user_close("login"); };
  const auto lines = watch();
  const std::vector<std::string> pass = {"[auth] User navigated away from sign-in, checking cookies...",
                                         "[auth] Failed to read cookies: cookie store unavailable"};
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), pass.begin(), pass.end());
  expected.push_back("[auth] Login window closed");
  EXPECT_EQ(lines, expected);
  // Waits 1, 3, 5 and 7 open a pass with 2000 ms, and waits 2, 4 and 6 give the in-page check 1000
  // ms to answer. The window goes during wait 6, so the watcher still makes wait 7 before it
  // notices.
  EXPECT_EQ(clock.sleeps(), ms({2000, 1000, 2000, 1000, 2000, 1000, 2000}));
  // Each pass falls back to the in-page check when the cookies cannot be read. No page handler is
  // set here, so the check gets no answer and the next pass begins.
  EXPECT_EQ(count_calls(fake, "evaluate_script login"), 3);
  EXPECT_TRUE(fake.events().empty());
}

TEST_F(Login, ConfirmedSessionLeadsToManualEntry) {
  open_window();
  std::vector<std::string> scripts;
  at_sleep[1] = [this] { navigate("login", "https://substack.com/home"); };
  // The in-page check succeeds: the page sets #AUTH_OK.
  fake.set_page_handler("login", [&](const std::string &script) -> std::optional<std::string> {
    scripts.push_back(script);
    if (script == auth::login_check_script()) return "AUTH_OK";
    // The script that shows the manual page gets no answer, because a fragment comes only once the
    // user has entered something. The actions below play that user.
    return std::nullopt;
  });
  // Waits 1 and 2 are phase 1's; phase 2 polls after each later one.
  at_sleep[4] = [this] { fake.set_fragment("login", "COOKIE:"); };         // empty: keep waiting
  at_sleep[5] = [this] { fake.set_fragment("login", "COOKIE:ab%FFcd"); };  // not UTF-8: keep waiting
  at_sleep[6] = [this] { fake.fail("current_url", "busy", "login"); };
  // Of this fragment, %3A, %2B, %25, %2F and %3D become : + % / and =, and %C3%BC becomes ü. The
  // bare + stays a plus and is not read as a space, which gives s:a+b%c/d=e+fü.
  at_sleep[7] = [this] {
    fake.clear_failures();
    fake.set_fragment("login", "COOKIE:s%3Aa%2Bb%25c%2Fd%3De+f%C3%BC");
  };
  EXPECT_EQ(watch(), (std::vector<std::string>{
                         "[auth] User navigated away from sign-in, checking cookies...",
                         "[auth] Login confirmed via JS auth check — need cookie extraction",
                         "[auth] Cookie extraction failed — showing manual instructions",
                         "[auth] Got cookie via manual input",
                     }));
  // The manual page is put in place once. The polls that bring no usable value do not evaluate it
  // again, so what the user is typing is not wiped out.
  EXPECT_EQ(scripts, (std::vector<std::string>{auth::login_check_script(),
                                               auth::manual_cookie_page_script("substack.com")}));
  EXPECT_EQ(held(state), std::optional<std::string>("s:a+b%c/d=e+fü"));
  EXPECT_EQ(auth::load_persisted_cookie(), std::optional<std::string>("s:a+b%c/d=e+fü"));
  EXPECT_EQ(fake.events(), (std::vector<Event>{{"auth-changed", "true"}}));
  EXPECT_FALSE(fake.window("login"));
  // Wait 1 is the ordinary pass and wait 2 the in-page check. Waits 3 to 7 are five manual polls:
  // no entry yet, an empty one, one that is not UTF-8, an address that cannot be read, and the
  // value.
  EXPECT_EQ(clock.sleeps(), ms({2000, 1000, 1000, 1000, 1000, 1000, 1000}));
}

TEST_F(Login, ManualEntryEndsSilentlyWhenTheWindowCloses) {
  open_window();
  at_sleep[1] = [this] { navigate("login", "https://substack.com/home"); };
  fake.set_page_handler("login", [](const std::string &script) -> std::optional<std::string> {
    if (script == auth::login_check_script()) return "AUTH_OK";
    return std::nullopt;
  });
  // The manual page reloaded (no fragment), then the window closed.
  at_sleep[5] = [this] { navigate("login", "https://substack.com/home"); };
  // After the reload at wait 5, the polls up to wait 7 see an address without a fragment. That
  // counts as no entry yet, and only the close ends the loop.
  at_sleep[8] = [this] { fake.user_close("login"); };
  const auto lines = watch();
  ASSERT_FALSE(lines.empty());
  // This phase logs nothing when the window closes, whereas the phase before it reports "[auth]
  // Login window closed".
  EXPECT_EQ(lines.back(), "[auth] Cookie extraction failed — showing manual instructions");
  EXPECT_TRUE(fake.events().empty());
  // The watcher stops right after the wait during which the window closed, without one more.
  EXPECT_EQ(sleeps_seen, 8);
}

TEST_F(Login, CookieFromAddress) {
  // The value begins after the first #COOKIE: and runs to the end, so a second marker belongs to
  // it. Complete hex pairs are decoded, while %zz and a cut-off %4 stay as typed. An empty value
  // gives none, and so do bytes that are not UTF-8, such as %C3, a lead byte without its second
  // byte.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://substack.com/home#COOKIE:abc", "abc"},
      {"https://substack.com/home#COOKIE:a%20b%2B%25%2F%3D", "a b+%/="},
      {"https://substack.com/home#COOKIE:a+b", "a+b"},
      {"https://substack.com/home#COOKIE:%E6%97%A5", "日"},
      {"https://substack.com/home#COOKIE:50%zz%4", "50%zz%4"},
      {"https://substack.com/home#COOKIE:x#COOKIE:y", "x#COOKIE:y"},
      {"https://substack.com/home#COOKIE:", std::nullopt},
      {"https://substack.com/home#COOKIE:%C3", std::nullopt},
      {"https://substack.com/home#COOKIE:%ED%A0%80", std::nullopt},  // a surrogate
      {"https://substack.com/home#AUTH_OK", std::nullopt},
  };
  for (const auto &[address, expected] : cases)
    EXPECT_EQ(auth::cookie_from_address(address), expected) << address;
}

TEST(SubstackOrigin, CompiledInUnlessTheTestBuildAsksForTheEnvironment) {
  // The variable may be set in the environment the tests were started from, so the default is
  // checked only after it is cleared.
  unsetenv("QUENLARK_SUBSTACK_ORIGIN");
  EXPECT_EQ(substack::web_origin(), "https://substack.com");
  EXPECT_EQ(substack::web_host(), "substack.com");
  EXPECT_EQ(substack::web_url("/sign-in"), "https://substack.com/sign-in");
  // The slash at the end is there to be dropped: paths such as /sign-in bring their own, and
  // keeping both would give a double slash.
  setenv("QUENLARK_SUBSTACK_ORIGIN", "http://127.0.0.1:4321/", 1);
#ifdef QUENLARK_ORIGIN_FROM_ENV
  EXPECT_EQ(substack::web_origin(), "http://127.0.0.1:4321");
  // The host comes without the scheme and the port.
  EXPECT_EQ(substack::web_host(), "127.0.0.1");
#else
  // In a build without the switch, the variable has no effect on the origin.
  EXPECT_EQ(substack::web_origin(), "https://substack.com");
#endif
  // The environment belongs to the whole process, so a value left here would reach tests that run
  // later.
  unsetenv("QUENLARK_SUBSTACK_ORIGIN");
}

}  // namespace
