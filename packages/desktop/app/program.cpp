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
  QApplication application(argc, argv);
  QApplication::setApplicationName(QString::fromStdString(config->product_name));
  QApplication::setApplicationVersion(QString::fromStdString(config->version));
  QApplication::setWindowIcon(QIcon(QPixmap::fromImage(shell::to_qimage(config->default_window_icon))));

  https::QtHttpsClient https_client;
  auto *runtime = new shell::QtRuntime;  // never destroyed: see QtRuntime
  shell::RuntimeClock clock(*runtime);
  int status = 0;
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
    // The tasks hold the App, the shell and the session state, so they end before those go. On the way to
    // their next wait they may still ask the UI thread for shell calls, which it answers while it waits.
    // A task that does not reach a wait in time (a request on a stalled network) would use them after they
    // are gone, and waiting for it would keep a program that was told to quit running: end the process
    // without tearing anything down.
    if (!runtime->stop([&wiring] { wiring.shell().serve_waiting_calls(); }, std::chrono::seconds{5})) {
      std::fflush(nullptr);
      std::_Exit(status);
    }
  }
  std::fflush(nullptr);
  return status;
}

}  // namespace program
