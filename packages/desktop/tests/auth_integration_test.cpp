// The Substack session with the real Qt shell, Qt WebEngine and the Qt HTTPS client, against the loopback
// Substack stand-in (run under a display; `make test` provides Xvfb). Needs a build with
// QUENLARK_ORIGIN_FROM_ENV, which `make test` configures.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/auth.hpp"
#include "shell/qt/https_client.hpp"
#include "substack/origin.hpp"
#include "substack/probe.hpp"
#include "testing/qt_fixture.hpp"
#include "testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using qt_fixture::off_ui;
using qt_fixture::wait_until;
using substack_standin::StandinProcess;

constexpr const char *EMAIL = "writer@example.com";
constexpr const char *PASSWORD = "correct horse";

// Detached tasks on threads of their own, joined (while the UI thread keeps serving) before the shell goes.
class JoiningRuntime final : public shell::Runtime {
 public:
  void spawn(std::function<void()> task) override {
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.emplace_back([task = std::move(task), done] {
      task();
      *done = true;
    });
    done_.push_back(done);
  }
  bool join_all(int timeout_ms) {
    const bool finished = wait_until(
        [&] { return std::all_of(done_.begin(), done_.end(), [](const auto &d) { return d->load(); }); },
        timeout_ms);
    if (!finished) return false;
    for (auto &t : threads_) t.join();
    threads_.clear();
    done_.clear();
    return true;
  }

 private:
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<std::atomic<bool>>> done_;
};

unsigned mode_of(const fs::path &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool has_line(const std::string &text, const std::string &line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

class AuthIntegration : public TempHome {
 protected:
  static void SetUpTestSuite() {
    started = new std::expected<StandinProcess, std::string>(qt_fixture::start_standin());
    ASSERT_TRUE(*started) << started->error();
    standin = &**started;
  }
  static void TearDownTestSuite() {
    standin = nullptr;
    delete started;
    started = nullptr;
  }

  void SetUp() override {
    TempHome::SetUp();
#ifndef QUENLARK_ORIGIN_FROM_ENV
    GTEST_SKIP()
        << "this build has the Substack origin compiled in; configure with -DQUENLARK_ORIGIN_FROM_ENV=ON";
#endif
    ASSERT_NE(standin, nullptr);
    const nlohmann::json config = {{"email", EMAIL}, {"password", PASSWORD}};
    ASSERT_TRUE(standin->control("POST", "/reset", config.dump()));
    start_shell();
  }
  void TearDown() override {
    if (program) {
      EXPECT_TRUE(runtime.join_all(60000)) << "a detached task did not end";
      program.reset();
    }
    if (standin != nullptr) (void)standin->control("DELETE", "/faults");
    TempHome::TearDown();
  }

  void start_shell() {
    program = std::make_unique<qt_fixture::ProgramShell>(clock, runtime, &https);
    qt_shell = &program->shell();
    app = &program->app();
    ASSERT_TRUE(qt_shell->make_accessory());
  }
  // A new program start on the same data directory: new shell, new web profile object, empty state.
  void restart() {
    program.reset();
    // Let the engine finish releasing the old profile before the new one opens the same storage.
    wait_until([] { return false; }, 500);
    start_shell();
  }

  // Session start-up as the program runs it, off the UI thread; what it wrote to standard error.
  std::string init_auth_lines() {
    testing::internal::CaptureStderr();
    off_ui([&] {
      auth::init_auth(*app);
      return 0;
    });
    return testing::internal::GetCapturedStderr();
  }
  std::string new_session() {
    const auto answer = standin->control("POST", "/sessions", "{}");
    EXPECT_TRUE(answer && answer->status == 200);
    return nlohmann::json::parse(answer->body).at("token").get<std::string>();
  }
  int status_with(const std::string &value) {
    const auto answer =
        standin->request("GET", "/api/v1/activity/unread", {}, {{"Cookie", "substack.sid=" + value}});
    return answer ? answer->status : -1;
  }
  std::optional<std::string> held() {
    const auto value = app->auth_state->get();
    return value ? *value : std::nullopt;
  }
  nlohmann::json requests(const std::string &query) {
    const auto answer = standin->control("GET", "/requests?bodies=0&" + query);
    return answer ? nlohmann::json::parse(answer->body).at("requests") : nlohmann::json::array();
  }

  static inline std::expected<StandinProcess, std::string> *started = nullptr;
  static inline StandinProcess *standin = nullptr;
  shell::RealClock clock;
  JoiningRuntime runtime;
  https::QtHttpsClient https;
  std::unique_ptr<qt_fixture::ProgramShell> program;
  shell::QtShell *qt_shell = nullptr;
  shell::App *app = nullptr;
};

// The user signs in on the stand-in's form in the login window; the watcher takes the cookie out of the web
// view. The next start finds both the stored cookie and the web session of the shared persistent profile.
TEST_F(AuthIntegration, LoginStoresTheCookieAndTheSessionSurvivesARestart) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(off_ui([&] { return auth::show_login_window(*app); }));
  EXPECT_EQ(qt_shell->is_visible("login"), true);

  const std::string fill_and_submit = std::string(R"JS((() => {
    const form = document.getElementById('sign-in-form');
    if (!form || window.__submitted) return;
    window.__submitted = true;
    document.getElementById('email').value = )JS") +
                                      nlohmann::json(EMAIL).dump() + R"JS(;
    document.getElementById('password').value = )JS" +
                                      nlohmann::json(PASSWORD).dump() + R"JS(;
    form.submit();
  })();)JS";
  const bool logged_in = wait_until([&] {
    if (!qt_shell->window_exists("login")) return true;
    (void)qt_shell->evaluate_script("login", fill_and_submit);
    wait_until([] { return false; }, 300);
    return false;
  });
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(logged_in) << "the watcher did not close the login window\n" << err;
  ASSERT_TRUE(runtime.join_all(10000));

  const auto value = held();
  ASSERT_TRUE(value && !value->empty()) << err;
  EXPECT_EQ(status_with(*value), 200) << "the stored value is the session the stand-in issued";
  const fs::path file = data_dir() / "cookie.json";
  EXPECT_EQ(read_file(file), "{\n  \"substack_sid\": \"" + *value + "\"\n}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_TRUE(has_line(err, "[auth] User navigated away from sign-in, checking cookies...")) << err;
  EXPECT_TRUE(has_line(err, "[auth] Found substack.sid — storing cookie")) << err;
  EXPECT_EQ(err.find(*value), std::string::npos) << "the cookie value must not reach a log line";

  restart();
  ASSERT_TRUE(standin->control("DELETE", "/requests"));
  const std::string startup = init_auth_lines();
  EXPECT_TRUE(has_line(startup, "[auth] Cookie + webview session valid")) << startup;
  EXPECT_EQ(held(), value);
  EXPECT_FALSE(qt_shell->window_exists("poster"));
  // The probe's page sent the login window's session: the empty body was refused (400), not the session.
  const auto probes = requests("method=POST&path=comment/feed");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0]["status"], 400);
  EXPECT_EQ(probes[0]["headers"]["cookie"], "substack.sid=" + *value);
}

// A stored cookie that the service accepts, but a web profile without the session: the pages are told to
// log in again while the session state keeps the value.
TEST_F(AuthIntegration, StartupWithoutAWebSession) {
  const std::string token = new_session();
  ASSERT_TRUE(auth::persist_cookie(token));
  ASSERT_TRUE(standin->control("DELETE", "/requests"));

  const std::string err = init_auth_lines();
  EXPECT_TRUE(has_line(err, "[auth] Cookie valid but webview session missing — need re-login")) << err;
  EXPECT_EQ(held(), token);
  EXPECT_EQ(off_ui([&] { return auth::check_auth(*app); }), true);
  EXPECT_FALSE(qt_shell->window_exists("poster"));

  // The direct check carried the stored value; the probe asked from inside the page, without a session.
  const auto checks = requests("path=activity/unread");
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks[0]["headers"]["cookie"], "substack.sid=" + token);
  const auto probes = requests("method=POST&path=comment/feed");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0]["status"], 403);
}

// A stored cookie the service rejects (401): no probe window, and the state stays empty.
TEST_F(AuthIntegration, StartupWithARejectedCookie) {
  ASSERT_TRUE(auth::persist_cookie("s%3Anot-a-session"));
  ASSERT_TRUE(standin->control("DELETE", "/requests"));
  const std::string err = init_auth_lines();
  EXPECT_TRUE(has_line(err, "[auth] Persisted cookie is invalid — need re-login")) << err;
  EXPECT_EQ(held(), std::nullopt);
  const auto checks = requests("path=activity/unread");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0]["status"], 401);
  EXPECT_TRUE(requests("path=sign-in").empty()) << "no probe window was built";
}

// The program quits while the direct check hangs on a stalled network: cancelling ends the request as a
// transport failure, and first runs the client's hook on the checking thread (where the program parks its
// task). A check after that answers the same at once and never goes out.
TEST_F(AuthIntegration, CancelCutsShortTheCheckInFlight) {
  const std::string token = new_session();
  ASSERT_TRUE(
      standin->control("POST", "/faults", R"({"pattern": "^/api/v1/activity/unread", "hang": true})"));
  ASSERT_TRUE(standin->control("DELETE", "/requests"));
  std::atomic<int> hooks{0};
  std::thread::id hook_thread;
  https::QtHttpsClient client([&] {
    hook_thread = std::this_thread::get_id();
    ++hooks;
  });
  const std::string url = substack::web_url("/api/v1/activity/unread");
  std::optional<std::expected<int, std::string>> answer;
  std::atomic<bool> done{false};
  std::thread::id checker_thread;
  std::thread checker([&] {
    checker_thread = std::this_thread::get_id();
    answer = client.get(url, auth::auth_headers(token));
    done = true;
  });
  ASSERT_TRUE(wait_until([&] {
    const auto checks = requests("path=activity/unread");
    return checks.size() == 1 && checks[0]["status"].is_null();
  })) << "the check never reached the stand-in";

  client.cancel();
  const bool ended = wait_until([&] { return done.load(); });
  // Without the cut, only the stand-in dropping the request lets the thread end.
  if (!ended) (void)standin->control("DELETE", "/faults");
  checker.join();
  EXPECT_TRUE(ended) << "the check went on waiting after cancel()";
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(hook_thread, checker_thread);

  EXPECT_FALSE(client.get(url, auth::auth_headers(token)));
  EXPECT_EQ(hooks, 2);
  EXPECT_EQ(requests("path=activity/unread").size(), 1u);
}

// The probe's request never answers: after 20 polls the probe gives up and closes its window.
TEST_F(AuthIntegration, ProbeOfAPageThatNeverAnswers) {
  ASSERT_TRUE(standin->control("POST", "/faults", R"({"pattern": "^/api/v1/comment/feed", "hang": true})"));
  QElapsedTimer timer;
  timer.start();
  EXPECT_FALSE(off_ui([&] { return substack::check_webview_auth(*app); }));
  EXPECT_GE(timer.elapsed(), 15000);
  EXPECT_FALSE(qt_shell->window_exists("poster"));
  EXPECT_EQ(requests("method=POST&path=comment/feed").size(), 1u);
}

// The manual cookie page in a real page of the origin: a blank entry changes nothing, and a value with
// blanks around it and reserved characters in it arrives trimmed and unchanged through the address.
TEST_F(AuthIntegration, ManualCookiePageHandsOverTheTrimmedValue) {
  shell::WindowOptions o;
  o.label = "manual";
  o.content = shell::WindowContent::url(substack::web_url("/home"));
  o.visible = false;
  ASSERT_TRUE(qt_shell->build_window(o));
  ASSERT_TRUE(wait_until([&] {
    (void)qt_shell->evaluate_script("manual",
                                    "if (document.readyState === 'complete') location.hash = 'ready';");
    wait_until([] { return false; }, 100);
    const auto url = qt_shell->current_url("manual");
    return url && url->ends_with("#ready");
  }));
  ASSERT_TRUE(qt_shell->evaluate_script("manual", auth::manual_cookie_page_script(substack::web_host())));

  // Blank: no change of the address.
  ASSERT_TRUE(qt_shell->evaluate_script("manual", R"JS(
    document.getElementById('cookie-input').value = '   \n ';
    document.querySelector('button').click();
    location.hash = 'blank-done:' + (document.body.innerText.includes('Almost there!') ? 'page' : 'nopage') + ':' +
        document.querySelector('b').textContent;
  )JS"));
  ASSERT_TRUE(wait_until([&] {
    const auto url = qt_shell->current_url("manual");
    return url && url->find("#blank-done") != std::string::npos;
  }));
  EXPECT_TRUE(qt_shell->current_url("manual")->ends_with("#blank-done:page:127.0.0.1"));

  ASSERT_TRUE(qt_shell->evaluate_script("manual", R"JS(
    document.getElementById('cookie-input').value = '  s:a+b%c/d=é?&#x \n';
    document.querySelector('button').click();
  )JS"));
  std::optional<std::string> value;
  ASSERT_TRUE(wait_until([&] {
    const auto url = qt_shell->current_url("manual");
    if (url) value = auth::cookie_from_address(*url);
    return value.has_value();
  }));
  EXPECT_EQ(*value, "s:a+b%c/d=é?&#x");
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return qt_fixture::run_with_application(argc, argv, [] { return RUN_ALL_TESTS(); });
}
