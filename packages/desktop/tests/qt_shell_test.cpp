// The Qt shell with a real web engine (run under a display; `make test` provides Xvfb): the program's own
// pages over the quenlark scheme and their bridge, outside pages in the persistent profile and which of its
// cookies an address gets, marshalling from worker threads, the tray and its badge without a tray host, the
// popover's placement on screens of different scales, and the tray icons written to a PNG for a look.

#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QWidget>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "product_config.hpp"
#include "shell/app.hpp"
#include "shell/pages.hpp"
#include "shell/qt/cookies.hpp"
#include "shell/qt/image.hpp"
#include "shell/qt/page_bridge.hpp"
#include "shell/qt/runtime.hpp"
#include "shell/qt/scheme.hpp"
#include "shell/qt/shell.hpp"
#include "startup.hpp"
#include "testing/qt_fixture.hpp"
#include "testing/temp_home.hpp"
#include "tray.hpp"

namespace {

using qt_fixture::wait_until;

// The fragment a page put into its address, once it starts with `prefix`.
std::string wait_for_fragment(shell::Shell &sh, const std::string &label, const std::string &prefix) {
  std::string fragment;
  wait_until([&] {
    const auto url = sh.current_url(label);
    if (!url) return false;
    const auto hash = url->find('#');
    if (hash == std::string::npos) return false;
    fragment = QUrl::fromPercentEncoding(QByteArray::fromStdString(url->substr(hash + 1))).toStdString();
    return fragment.starts_with(prefix);
  });
  return fragment;
}

// A one-page HTTP server on 127.0.0.1 that sets a session cookie, standing in for an outside site. A held
// site answers nothing until released, as a slow one.
class LoopbackSite : public QObject {
 public:
  explicit LoopbackSite(bool held = false) : held_(held) {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (auto *socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          socket->readAll();
          if (held_) {
            waiting_.emplace_back(socket);
          } else {
            answer(socket);
          }
        });
      }
    });
  }
  std::string url(const char *path = "/sign-in") const {
    return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + path;
  }
  bool asked() const { return !waiting_.empty(); }
  void release() {
    held_ = false;
    for (const auto &socket : std::exchange(waiting_, {}))
      if (socket) answer(socket);
  }

 private:
  static void answer(QTcpSocket *socket) {
    const QByteArray body = "<html><body>outside</body></html>";
    socket->write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nSet-Cookie: substack.sid=s%3Aabc; Path=/\r\n"
        "Content-Length: " +
        QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    socket->disconnectFromHost();
  }
  QTcpServer server_;
  bool held_;
  std::vector<QPointer<QTcpSocket>> waiting_;
};

class QtShellTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    program = std::make_unique<qt_fixture::ProgramShell>(clock, runtime);
    qt_shell = &program->shell();
    app = &program->app();
    ASSERT_TRUE(qt_shell->make_accessory());
  }
  void TearDown() override {
    program.reset();
    TempHome::TearDown();
  }
  shell::WindowOptions own(const std::string &label, const std::string &page) {
    shell::WindowOptions o;
    o.label = label;
    o.content = shell::WindowContent::page(page);
    o.title = label;
    o.width = 400;
    o.height = 300;
    return o;
  }
  // Runs `script` (which ends by setting location.hash) in window `label`'s page, right after the window was
  // built if so: the shell holds it until the page is there, and the page's bridge promise until the bridge
  // is.
  std::string ask_page(const std::string &label, const std::string &script, const std::string &prefix) {
    EXPECT_TRUE(qt_shell->evaluate_script(label, script));
    return wait_for_fragment(*qt_shell, label, prefix);
  }

  shell::RealClock clock;
  shell::QtRuntime runtime;
  std::unique_ptr<qt_fixture::ProgramShell> program;
  shell::QtShell *qt_shell = nullptr;
  shell::App *app = nullptr;
};

const char *CALL_THROUGH_BRIDGE = R"JS(
window.quenlarkBridge.then(function (b) {
  b.answered.connect(function (id, ok, text) {
    location.hash = 'R' + id + ':' + ok + ':' + encodeURIComponent(text);
  });
  b.%1(%4, '%2', '%3');
});
)JS";

std::string bridge_call(const char *method, const char *name, const char *args, int id = 7) {
  return QString::fromUtf8(CALL_THROUGH_BRIDGE).arg(method, name, args, QString::number(id)).toStdString();
}

TEST(PageScheme, ServesEmbeddedPagesWithPolicyAndFallbacks) {
  const QString policy = QString::fromStdString(product::served_content_security_policy());
  const auto wizard = shell::load_asset("/onboarding", policy);
  ASSERT_TRUE(wizard) << "web/onboarding.html is embedded";
  EXPECT_EQ(wizard->mime, "text/html");
  EXPECT_TRUE(wizard->body.contains("<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                                    policy.toUtf8() + "\">"));
  const auto script = shell::load_asset("/qwebchannel.js", policy);
  ASSERT_TRUE(script);
  EXPECT_TRUE(script->body.contains("QWebChannel"));
  EXPECT_EQ(script->mime, "text/javascript");
}

// Every page of web/ is served with the program's policy in front; a policy the page declares itself holds
// the same directives but the script one, which only the shell adds.
TEST(PageScheme, EveryPageCarriesTheServedPolicy) {
  const std::string served = product::served_content_security_policy();
  const QRegularExpression meta(R"re(<meta\s+http-equiv="Content-Security-Policy"\s+content="([^"]*)")re");
  int pages_seen = 0;
  for (const auto &entry : std::filesystem::directory_iterator(QUENLARK_DESKTOP_SOURCE_DIR "/web")) {
    if (entry.path().extension() != ".html") continue;
    ++pages_seen;
    const auto name = "/" + entry.path().filename().string();
    const auto asset = shell::load_asset(QString::fromStdString(name), QString::fromStdString(served));
    ASSERT_TRUE(asset) << name;
    std::vector<std::string> policies;
    for (auto it = meta.globalMatch(QString::fromUtf8(asset->body)); it.hasNext();) {
      policies.push_back(it.next().captured(1).toStdString());
    }
    ASSERT_FALSE(policies.empty()) << name;
    EXPECT_EQ(policies.front(), served) << name;
    for (std::size_t i = 1; i < policies.size(); ++i) {
      EXPECT_EQ(policies[i], product::base_content_security_policy()) << name;
    }
  }
  EXPECT_GT(pages_seen, 0);
}

TEST(CookieMatch, DomainPathAndSecureFlag) {
  struct Case {
    const char *domain;
    const char *path;
    bool secure;
    const char *address;
    bool applies;
  };
  const Case cases[] = {
      // a cookie without a domain goes everywhere its path allows
      {"", "/", false, "http://127.0.0.1:8080/sign-in", true},
      // a host-only cookie: that host alone, not its subdomains nor look-alikes
      {"substack.com", "/", false, "https://substack.com/", true},
      {"substack.com", "/", false, "https://www.substack.com/", false},
      {"substack.com", "/", false, "https://notsubstack.com/", false},
      // a domain cookie: the domain and every subdomain, whatever the case of the address
      {".substack.com", "/", false, "https://substack.com/", true},
      {".substack.com", "/", false, "https://a.b.substack.com/api", true},
      {".substack.com", "/", false, "https://WWW.Substack.COM/", true},
      {".substack.com", "/", false, "https://evilsubstack.com/", false},
      {".substack.com", "/", false, "https://substack.com.evil.org/", false},
      // paths match whole segments
      {".substack.com", "", false, "https://substack.com/anything", true},
      {".substack.com", "/api", false, "https://substack.com/api", true},
      {".substack.com", "/api", false, "https://substack.com/api/v1/feed", true},
      {".substack.com", "/api", false, "https://substack.com/apix", false},
      {".substack.com", "/api", false, "https://substack.com/", false},
      {".substack.com", "/api", false, "https://substack.com", false},
      {".substack.com", "/", false, "https://substack.com", true},
      {".substack.com", "/api/", false, "https://substack.com/api/v1", true},
      {".substack.com", "/api/", false, "https://substack.com/api", false},
      // secure cookies travel over https only
      {".substack.com", "/", true, "https://substack.com/", true},
      {".substack.com", "/", true, "http://substack.com/", false},
  };
  for (const auto &c : cases) {
    QNetworkCookie cookie("substack.sid", "v");
    cookie.setDomain(QString::fromUtf8(c.domain));
    cookie.setPath(QString::fromUtf8(c.path));
    cookie.setSecure(c.secure);
    EXPECT_EQ(shell::cookie_applies(cookie, QUrl(QString::fromUtf8(c.address))), c.applies)
        << c.domain << " " << c.path << (c.secure ? " secure " : " ") << c.address;
  }
}

// The bridge serves every operation of the capability table, and only to the windows it grants them.
TEST_F(QtShellTest, EveryGrantedOperationOfEveryWindowGoesThroughTheBridge) {
  for (const std::string label : {"main", "stats", "onboarding"}) {
    ASSERT_TRUE(qt_shell->build_window(own(label, "onboarding.html")));
    ASSERT_TRUE(
        wait_until([&] { return qt_shell->current_url(label).value_or("").starts_with("quenlark:"); }));
    shell::PageBridge *bridge = qt_shell->page_bridge(label);
    ASSERT_NE(bridge, nullptr) << label;
    const bool granted = label != "onboarding";

    std::vector<pages::NamedOperation> operations(pages::GRANTED_OPERATIONS.begin(),
                                                  pages::GRANTED_OPERATIONS.end());
    // Closing ends the walk.
    std::ranges::stable_partition(
        operations, [](const auto &o) { return o.operation != pages::ShellOperation::window_close; });
    for (const auto &[name, operation] : operations) {
      std::optional<std::pair<bool, QString>> answer;
      const auto connection =
          QObject::connect(bridge, &shell::PageBridge::answered,
                           [&](double, bool ok, const QString &text) { answer.emplace(ok, text); });
      bridge->shell(1, QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())),
                    R"({"width":300,"height":200,"x":5,"y":5})");
      QObject::disconnect(connection);
      ASSERT_TRUE(answer) << label << " " << name;
      const std::string text = answer->second.toStdString();
      if (!granted) {
        EXPECT_FALSE(answer->first) << label << " " << name;
        EXPECT_EQ(text, std::string(name) + " not allowed. Permissions associated with this command: none");
      } else if (operation == pages::ShellOperation::event_listen) {
        EXPECT_EQ(text, "unsupported shell operation event.listen");
      } else {
        EXPECT_TRUE(answer->first) << label << " " << name << ": " << text;
      }
    }
    EXPECT_EQ(qt_shell->window_exists(label), !granted) << label;
  }
}

TEST_F(QtShellTest, OwnPageCallsCommandsThroughItsBridge) {
  ASSERT_TRUE(qt_shell->build_window(own("onboarding", "onboarding.html")));
  EXPECT_EQ(ask_page("onboarding", bridge_call("invoke", "get_integration_status", "{}"), "R7:"),
            R"(R7:true:{"claude_desktop_detected":false,"mcp_configured":false})");
}

TEST_F(QtShellTest, CommandErrorsReachThePage) {
  ASSERT_TRUE(qt_shell->build_window(own("stats", "onboarding.html")));
  EXPECT_EQ(ask_page("stats", bridge_call("invoke", "get_note", "{}"), "R7:"),
            "R7:false:command `get_note`: missing required key `id`");
}

TEST_F(QtShellTest, ShellOperationsOnlyForMainAndStats) {
  ASSERT_TRUE(qt_shell->build_window(own("stats", "onboarding.html")));
  EXPECT_EQ(ask_page("stats", bridge_call("shell", "app.version", "{}"), "R7:"), "R7:true:\"0.7.0\"");
  EXPECT_EQ(ask_page("stats", bridge_call("shell", "window.set_size", R"({\"width\":350,\"height\":420})", 8),
                     "R8:"),
            "R8:true:null");
  EXPECT_TRUE(wait_until([&] { return qt_shell->window_exists("stats"); }));

  ASSERT_TRUE(qt_shell->build_window(own("onboarding", "onboarding.html")));
  const auto refused = ask_page("onboarding", bridge_call("shell", "app.version", "{}"), "R7:");
  EXPECT_TRUE(refused.starts_with("R7:false:app.version not allowed")) << refused;
}

TEST_F(QtShellTest, EventsReachMainAndStatsOnly) {
  const char *listen = R"JS(
window.quenlarkBridge.then(function (b) {
  b.event.connect(function (name, payload) { location.hash = 'E:' + name + ':' + payload; });
  location.hash = 'listening';
});
)JS";
  ASSERT_TRUE(qt_shell->build_window(own("main", "onboarding.html")));
  ASSERT_TRUE(qt_shell->build_window(own("onboarding", "onboarding.html")));
  EXPECT_EQ(ask_page("main", listen, "listening"), "listening");
  EXPECT_EQ(ask_page("onboarding", listen, "listening"), "listening");
  ASSERT_TRUE(qt_shell->emit_event("auth-changed", "true"));
  EXPECT_EQ(wait_for_fragment(*qt_shell, "main", "E:"), "E:auth-changed:true");
  QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
  EXPECT_TRUE(qt_shell->current_url("onboarding")->ends_with("#listening"));
}

TEST_F(QtShellTest, OutsidePageHasNoBridgeAndSharesPersistentCookies) {
  LoopbackSite site;
  shell::WindowOptions o;
  o.label = "poster";
  o.content = shell::WindowContent::url(site.url());
  o.title = "poster";
  o.width = 400;
  o.height = 300;
  o.focused = false;
  ASSERT_TRUE(qt_shell->build_window(o));
  ASSERT_TRUE(qt_shell->move_physical("poster", {10000, 10000}));
  ASSERT_TRUE(
      wait_until([&] { return qt_shell->current_url("poster").value_or("").starts_with("http://127."); }));
  const auto probe =
      ask_page("poster",
               "function go() { location.hash = 'OK:' + (typeof window.quenlarkBridge) + ':' + (typeof "
               "window.qt) + ':' +"
               " document.body.textContent; }"
               "if (document.readyState === 'complete') go(); else addEventListener('load', go);",
               "OK:");
  EXPECT_EQ(probe, "OK:undefined:undefined:outside");

  std::vector<shell::Cookie> cookies;
  ASSERT_TRUE(wait_until([&] {
    cookies = qt_shell->cookies_for("poster", site.url("/")).value_or(std::vector<shell::Cookie>{});
    return !cookies.empty();
  }));
  EXPECT_EQ(cookies[0].name, "substack.sid");
  EXPECT_EQ(cookies[0].value, "s%3Aabc");
  EXPECT_TRUE(qt_shell->cookies_for("poster", "http://example.org/")->empty());
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "webview"))
      << "the web profile lives in the data directory";

  ASSERT_TRUE(qt_shell->close("poster"));
  EXPECT_FALSE(qt_shell->window_exists("poster"));
  EXPECT_EQ(qt_shell->current_url("poster"), std::unexpected(std::string("window not found: poster")));
}

// A script asked for while the window's first page is still on its way runs in that page once it is
// there, not in the empty document the window starts with; later scripts keep their order.
TEST_F(QtShellTest, ScriptsWaitForTheFirstPage) {
  LoopbackSite site(/*held=*/true);
  shell::WindowOptions o;
  o.label = "poster";
  o.content = shell::WindowContent::url(site.url());
  o.visible = false;
  ASSERT_TRUE(qt_shell->build_window(o));
  ASSERT_TRUE(qt_shell->evaluate_script("poster", "window.seen = 'first:' + document.body.textContent;"));
  ASSERT_TRUE(wait_until([&] { return site.asked(); }));
  ASSERT_TRUE(qt_shell->evaluate_script("poster", "location.hash = window.seen + ':second';"));
  QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
  site.release();
  EXPECT_EQ(wait_for_fragment(*qt_shell, "poster", "first:"), "first:outside:second");
}

TEST_F(QtShellTest, WorkerThreadCallsAreCarriedOutOnTheUiThread) {
  std::atomic<bool> done{false};
  shell::Status built, shown;
  std::expected<bool, std::string> visible;
  std::thread worker([&] {
    auto o = own("stats", "onboarding.html");
    o.visible = false;
    built = qt_shell->build_window(o);
    shown = qt_shell->show("stats");
    visible = qt_shell->is_visible("stats");
    done = true;
  });
  ASSERT_TRUE(wait_until([&] { return done.load(); }));
  worker.join();
  EXPECT_TRUE(built);
  EXPECT_TRUE(shown);
  EXPECT_EQ(visible, true);
}

// Waits for `done` without serving the event loop, as the UI thread does once the loop has ended.
bool settles(const std::atomic<bool> &done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done;
}

// The event loop has ended and the shell goes: a worker that waits for the UI thread gets an answer rather
// than waiting for good, and so does every later call.
TEST_F(QtShellTest, ShutdownAnswersCallsThatWaitForTheUiThread) {
  std::atomic<bool> done{false};
  std::expected<bool, std::string> waiting;
  std::thread worker([&] {
    waiting = qt_shell->is_visible("stats");
    done = true;
  });
  EXPECT_FALSE(settles(done, std::chrono::milliseconds(100))) << "the call waits for the UI thread";
  qt_shell->shutdown();
  const bool answered = settles(done);
  if (!answered) wait_until([&] { return done.load(); });
  worker.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(waiting, std::unexpected(std::string("the UI thread is not running")));

  std::atomic<bool> later_done{false};
  shell::Status later;
  std::thread late([&] {
    later = qt_shell->show("main");
    later_done = true;
  });
  const bool later_answered = settles(later_done);
  if (!later_answered) wait_until([&] { return later_done.load(); });
  late.join();
  EXPECT_TRUE(later_answered);
  EXPECT_EQ(later, std::unexpected(std::string("the UI thread is not running")));
}

// Stopping the runtime ends its tasks: a looping task parks at its next wait, after its call to the UI
// thread on the way there was answered; a finished task is not waited for; no new task starts.
TEST_F(QtShellTest, StoppedRuntimeParksItsTasksAtTheirNextWait) {
  shell::QtRuntime tasks;
  shell::RuntimeClock tasks_clock(tasks);
  std::atomic<int> rounds{0};
  std::atomic<bool> short_task_done{false};
  std::atomic<bool> late_task_ran{false};
  tasks.spawn([&] {
    for (;;) {
      (void)qt_shell->window_exists("main");
      ++rounds;
      tasks_clock.sleep_for(std::chrono::milliseconds(1));
    }
  });
  tasks.spawn([&] { short_task_done = true; });
  ASSERT_TRUE(wait_until([&] { return rounds > 3 && short_task_done; }));

  // Nothing serves the UI thread for a while, so the loop waits on it when the runtime stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(tasks.stop([&] { qt_shell->serve_waiting_calls(); }, std::chrono::seconds{5}));
  const int at_stop = rounds;
  tasks.spawn([&] { late_task_ran = true; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  QCoreApplication::processEvents();
  EXPECT_EQ(rounds, at_stop) << "a parked task touches nothing more";
  EXPECT_FALSE(late_task_ran);
}

// A task that reaches no wait (a request that hangs) is not waited for past the limit: the caller learns
// that it still runs.
TEST_F(QtShellTest, StoppingGivesUpOnATaskThatReachesNoWait) {
  shell::QtRuntime tasks;
  shell::RuntimeClock tasks_clock(tasks);
  std::atomic<bool> started{false}, release{false};
  tasks.spawn([&] {
    started = true;
    while (!release) std::this_thread::yield();
    tasks_clock.sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(wait_until([&] { return started.load(); }));
  EXPECT_FALSE(tasks.stop({}, std::chrono::milliseconds(50)));
  release = true;
  EXPECT_TRUE(tasks.stop({}, std::chrono::seconds{5}));
}

// What a task is blocked in (a request, a call to the bus) is ended by the stop's `cancel`, only once the
// tasks are told to park: the task parks at the wait that follows, however short, and goes no further.
TEST_F(QtShellTest, StoppingCancelsWhatATaskIsBlockedInAndParksIt) {
  shell::QtRuntime tasks;
  shell::RuntimeClock tasks_clock(tasks);
  std::atomic<bool> started{false}, released{false}, went_on{false};
  tasks.spawn([&] {
    started = true;
    while (!released) std::this_thread::yield();
    tasks_clock.sleep_for(std::chrono::milliseconds(0));
    went_on = true;
  });
  ASSERT_TRUE(wait_until([&] { return started.load(); }));
  EXPECT_TRUE(tasks.stop({}, std::chrono::seconds{5}, [&] { released = true; }));
  EXPECT_FALSE(went_on);
}

// A task that waits for its turn on a window label parks too, while the task that holds the label is parked:
// neither keeps a quitting program waiting.
TEST_F(QtShellTest, StoppingReachesATaskWaitingForAWindowLabel) {
  shell::QtRuntime tasks;
  shell::RuntimeClock tasks_clock(tasks);
  // Parked tasks keep their hold for good, so the labels outlive the test.
  auto *labels = new shell::WindowLabels;
  std::atomic<bool> held{false}, waiting{false}, got_turn{false};
  tasks.spawn([&] {
    const auto turn = labels->hold("poster", tasks_clock);
    held = true;
    for (;;) tasks_clock.sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(wait_until([&] { return held.load(); }));
  tasks.spawn([&] {
    waiting = true;
    const auto turn = labels->hold("poster", tasks_clock);
    got_turn = true;
  });
  ASSERT_TRUE(wait_until([&] { return waiting.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(tasks.stop({}, std::chrono::seconds{5}));
  EXPECT_FALSE(got_turn);
}

TEST_F(QtShellTest, WindowAttributes) {
  auto o = own("onboarding", "onboarding.html");
  o.width = 560;
  o.height = 520;
  o.centered = true;
  o.resizable = false;
  ASSERT_TRUE(qt_shell->build_window(o));
  EXPECT_EQ(qt_shell->build_window(o),
            std::unexpected(std::string("a window with the label `onboarding` already exists")));
  EXPECT_EQ(qt_shell->is_visible("onboarding"), true);
  ASSERT_TRUE(qt_shell->hide("onboarding"));
  EXPECT_EQ(qt_shell->is_visible("onboarding"), false);
  ASSERT_TRUE(qt_shell->resize("onboarding", 350, 420));
  EXPECT_EQ(qt_shell->inner_size("onboarding"), (shell::Size{350, 420}));
  ASSERT_TRUE(qt_shell->move_logical("onboarding", {825, 0}));
  EXPECT_EQ(qt_shell->show("nothing"), std::unexpected(std::string("window not found: nothing")));
  EXPECT_EQ(qt_shell->inner_size("nothing"), std::unexpected(std::string("window not found: nothing")));
}

// The usable area of the screen holding a point; off every screen, the nearest screen's.
TEST_F(QtShellTest, AvailableAreaOfTheScreenUnderAPoint) {
  const auto area = qt_shell->available_area({10, 10});
  ASSERT_TRUE(area);
  EXPECT_LE(area->x, 10);
  EXPECT_LE(area->y, 10);
  EXPECT_GT(area->x + area->width, 10);
  EXPECT_GT(area->y + area->height, 10);
  EXPECT_EQ(qt_shell->available_area({-100000, -100000}), area);
}

// A primary screen of scale 1 and one of scale 2 on its right, 1280 x 800 (the build's two-screen run of this
// program, on Qt's offscreen platform; a display with one screen skips it): a left click on the tray opens
// the popover under the pointer on either screen, kept inside the screen it is on.
TEST_F(QtShellTest, PopoverUnderThePointerOnScreensOfDifferentScales) {
  const QList<QScreen *> screens = QGuiApplication::screens();
  if (screens.size() != 2 || screens[0]->devicePixelRatio() == screens[1]->devicePixelRatio())
    GTEST_SKIP() << "needs two screens of different scales";
  ASSERT_EQ(QGuiApplication::primaryScreen(), screens[0]);
  ASSERT_EQ(screens[1]->geometry(), QRect(1920, 0, 1280, 800));
  ASSERT_TRUE(tray::create_tray(*app));
  ASSERT_TRUE(qt_shell->build_window(startup::main_window()));
  // Without a tray host nothing clicks the icon; its signal is what a click delivers.
  auto *icon = const_cast<QSystemTrayIcon *>(qt_shell->tray_icon("main-tray"));
  ASSERT_NE(icon, nullptr);
  const auto popover = [] {
    for (QWidget *w : QApplication::topLevelWidgets())
      if (w->windowTitle() == "Quenlark") return std::pair(w->x(), w->y());
    return std::pair(-1, -1);
  };
  struct Case {
    QPoint pointer;
    std::pair<int, int> expected;
  };
  const Case cases[] = {
      {{1000, 5}, {825, 0}},   // the primary screen
      {{2500, 5}, {2325, 0}},  // the second screen
      {{3190, 5}, {2850, 0}},  // at the second screen's right edge: inside it
      {{1930, 5}, {1920, 0}},  // at the second screen's left edge: not hanging onto the first
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(qt_shell->hide("main"));
    QCursor::setPos(c.pointer);
    ASSERT_EQ(QCursor::pos(), c.pointer);
    emit icon->activated(QSystemTrayIcon::Trigger);
    EXPECT_EQ(qt_shell->is_visible("main"), true);
    EXPECT_EQ(popover(), c.expected) << c.pointer.x();
  }
}

// The image as the tray host would draw it, in one pixel format for comparing.
QImage shown(const QSystemTrayIcon &icon) {
  const int side = static_cast<int>(tray::ICON_SIZE);
  return icon.icon().pixmap(side, side).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}
QImage drawn(std::uint64_t count) {
  return shell::to_qimage(tray::generate_icon(count)).convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

TEST_F(QtShellTest, TrayRegistersWithoutTrayHostAndTakesTheBadge) {
  EXPECT_TRUE(tray::create_tray(*app));
  EXPECT_TRUE(qt_shell->tray_exists("main-tray"));
  const QSystemTrayIcon *icon = qt_shell->tray_icon("main-tray");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->toolTip(), "Quenlark");
  EXPECT_EQ(shown(*icon), drawn(0));

  tray::update_tray_badge(*app, 12);
  EXPECT_EQ(icon->toolTip(), "Quenlark \u2014 12 pending");
  EXPECT_EQ(shown(*icon), drawn(12));
  EXPECT_NE(shown(*icon), drawn(9)) << "10 and more carry the plus sign, unlike 9";

  tray::update_tray_badge(*app, 0);
  EXPECT_EQ(icon->toolTip(), "Quenlark");
  EXPECT_EQ(shown(*icon), drawn(0));
  EXPECT_EQ(qt_shell->set_tray_tooltip("other", "x"),
            std::unexpected(std::string("tray icon not found: other")));
  EXPECT_EQ(qt_shell->tray_icon("other"), nullptr);
}

TEST_F(QtShellTest, LaunchAtLoginThroughTheShell) {
  EXPECT_EQ(qt_shell->launch_at_login_enabled(), false);
  ASSERT_TRUE(qt_shell->enable_launch_at_login());
  EXPECT_EQ(qt_shell->launch_at_login_enabled(), true);
  ASSERT_TRUE(qt_shell->disable_launch_at_login());
  EXPECT_EQ(qt_shell->launch_at_login_enabled(), false);
}

// Not a check: the icons side by side for a human to look at (counts 0, 1, 9, 10 and no font).
TEST(TrayIconsForEyes, WritePng) {
  std::vector<shell::RgbaImage> icons{tray::generate_icon(0), tray::generate_icon(1), tray::generate_icon(9),
                                      tray::generate_icon(10), tray::generate_icon(4, {"/nonexistent.ttf"})};
  QImage sheet(176 * static_cast<int>(icons.size()) + 8 * static_cast<int>(icons.size() + 1), 192,
               QImage::Format_RGBA8888);
  sheet.fill(QColor(60, 60, 60));
  QPainter painter(&sheet);
  for (std::size_t i = 0; i < icons.size(); ++i) {
    painter.drawImage(8 + static_cast<int>(i) * 184, 8, shell::to_qimage(icons[i]));
  }
  painter.end();
  const QString path = QStringLiteral(QUENLARK_BIN_DIR "/../tray_icons.png");
  EXPECT_TRUE(sheet.save(path));
  std::printf("tray icons written to %s\n", path.toUtf8().constData());
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return qt_fixture::run_with_application(argc, argv, [] { return RUN_ALL_TESTS(); });
}
