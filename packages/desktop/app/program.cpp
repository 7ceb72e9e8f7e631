#include "app/program.hpp"

#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QLoggingCategory>
#include <QPixmap>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/command_list.hpp"
#include "quenlark_core/store.hpp"
#include "scheduler/scheduler.hpp"
#include "shell/clock.hpp"
#include "shell/qt/https_client.hpp"
#include "shell/qt/image.hpp"
#include "shell/qt/runtime.hpp"
#include "shell/qt/scheme.hpp"
#include "startup.hpp"

namespace program {

void prepare_web_engine() {
  // Chromium's sandbox refuses to start as root (containers, CI): there it has to be switched off. Other
  // users keep it.
  if (::geteuid() == 0) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (!qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS")) {
      // Root here means a container or CI runner, which has no GPU for the engine to use.
      qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    }
  }
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The engine reports its GL set-up at every start ("GL Type: ...", "Init Parameters: ..."); standard
  // error is for the program's own lines. Qt ranks these rules above its logging configuration files
  // (qtlogging.ini, QT_LOGGING_CONF) and below QT_LOGGING_RULES: a user who wants the engine's lines back
  // sets QT_LOGGING_RULES="qt.webenginecontext.info=true".
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
  shell::register_page_scheme();
}

shell::ShellConfig shell_config(const product::Config &config) {
  return {.product_name = config.product_name,
          .version = config.version,
          .identifier = config.identifier,
          .content_security_policy = config.content_security_policy,
          .web_profile_dir = quenlark_core::base_dir() / "webview"};
}

Wiring::Wiring(const product::Config &config, shell::Clock &clock, shell::Runtime &runtime,
               https::Client *https)
    : table_(commands::build_command_table()),
      // Page calls arrive only once the event loop runs, long after app_ exists.
      shell_(shell_config(config),
             [this](const std::string &command, const std::string &args_json, shell::PageReply reply) {
               table_.call_from_page(app_, command, args_json, std::move(reply));
             }),
      app_{shell_, clock, runtime, &auth_state_, https} {
  shell::connect_store_clock(&clock);
}

Wiring::~Wiring() {
  shell_.shutdown();
  shell::connect_store_clock(nullptr);
}

int run() {
  // A write past the file-size limit fails with EFBIG and is reported like any failed write, rather than
  // killing the program.
  std::signal(SIGXFSZ, SIG_IGN);
  prepare_web_engine();

  // Small and constant: built here, before the event loop, with no thread of its own. It carries the
  // self-update registration (endpoint and key); nothing in the program asks for an update check.
  const auto config = product::build_config();
  if (!config) {
    std::fprintf(stderr, "failed to build the application configuration: %s\n", config.error().c_str());
    return EXIT_FAILURE;
  }

  static int argc = 1;
  static char name[] = "quenlark-desktop";
  static char *argv[] = {name, nullptr};
  int status = 0;
  QApplication application(argc, argv);
  // The process ends as soon as the application has torn itself down, just before it announces that it is
  // gone: by then the windows are closed, the web engine has shut down and written what the profiles keep
  // (the session's cookies), and our files are written. What Qt would still do after that saves nothing, but
  // it can wait for long: it joins its name-lookup threads, and a lookup that the name server leaves
  // unanswered (the Substack host's, on a stalled network) cannot be called off, so a quit would last as
  // long as the resolver keeps trying. Connected before anything can start a lookup, so it runs ahead of
  // that join.
  QObject::connect(&application, &QObject::destroyed, [&status] {
    std::fflush(nullptr);
    std::_Exit(status);
  });
  QApplication::setApplicationName(QString::fromStdString(config->product_name));
  QApplication::setApplicationVersion(QString::fromStdString(config->version));
  QApplication::setWindowIcon(QIcon(QPixmap::fromImage(shell::to_qimage(config->default_window_icon))));

  auto *runtime = new shell::QtRuntime;  // never destroyed: see QtRuntime
  // A check that the quit cut short would read as a rejected session, and a submission would fail its note
  // for it: its task parks right there instead.
  https::QtHttpsClient https_client([runtime] { runtime->wait(std::chrono::milliseconds{0}); });
  shell::RuntimeClock clock(*runtime);
  {
    Wiring wiring(*config, clock, *runtime, &https_client);
    shell::App &app = wiring.app();

    const startup::BackgroundTasks tasks{.session_startup = auth::init_auth,
                                         .queue_check = scheduler::start_scheduler};
    QTimer::singleShot(0, &application, [&app, &tasks] {
      if (auto setup = startup::setup_step(app, tasks); !setup) {
        std::fprintf(stderr, "error while running Quenlark: failed to setup app: %s\n",
                     setup.error().c_str());
        QCoreApplication::exit(EXIT_FAILURE);
      }
    });
    status = application.exec();
    // The tasks hold the App, the shell and the session state, so they end before those go: what they are
    // blocked in (the session check on a stalled network, a notification's wait for the bus) is cut short,
    // and each parks at its next wait. On the way there they may still ask the UI thread for shell calls,
    // which it answers while it waits. Only then do the shell and its web profiles go, and the engine saves
    // the session's cookies. A task that still reaches no wait in time would use them after they are gone,
    // and waiting for it would keep a program that was told to quit running: as a last resort, end the
    // process without tearing anything down.
    const auto cancel = [&https_client, &wiring] {
      https_client.cancel();
      wiring.shell().cancel_notifications();
    };
    if (!runtime->stop([&wiring] { wiring.shell().serve_waiting_calls(); }, std::chrono::seconds{5},
                       cancel)) {
      std::fflush(nullptr);
      std::_Exit(status);
    }
  }
  std::fflush(nullptr);
  return status;
}

}  // namespace program
