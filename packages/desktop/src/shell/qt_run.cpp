#include "shell/qt_run.hpp"

#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "auth.hpp"
#include "commands.hpp"
#include "product_config.hpp"
#include "qt_https_client.hpp"
#include "shell/clock.hpp"
#include "shell/qt_runtime.hpp"
#include "shell/qt_scheme.hpp"
#include "shell/qt_shell.hpp"
#include "startup.hpp"

namespace quenlark_desktop {

namespace {

// The self-update facility: registered with the configured endpoint and verification key. Nothing in the
// program asks it to check, so it never contacts the endpoint.
struct Updater {
  product::UpdaterSettings settings;
};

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
  shell::register_page_scheme();
}

}  // namespace

int run() {
  prepare_web_engine();

  Updater updater;
  const commands::CommandTable table = commands::build_command_table();
  // The session state, registered once and empty; the session start-up task fills it.
  auth::AuthState auth_state;
  https::QtHttpsClient https_client;

  // Small and constant: built here, before the event loop, with no thread of its own.
  const auto config = product::build_config();
  if (!config) {
    std::fprintf(stderr, "failed to build the application configuration: %s\n", config.error().c_str());
    return EXIT_FAILURE;
  }
  updater.settings = config->updater;

  static int argc = 1;
  static char name[] = "quenlark-desktop";
  static char *argv[] = {name, nullptr};
  QApplication application(argc, argv);
  QApplication::setApplicationName(QString::fromStdString(config->product_name));
  QApplication::setApplicationVersion(QString::fromStdString(config->version));
  {
    const auto &icon = config->default_window_icon;
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(
        QImage(icon.pixels.data(), static_cast<int>(icon.width), static_cast<int>(icon.height),
               static_cast<qsizetype>(icon.width) * 4, QImage::Format_RGBA8888)
            .copy())));
  }

  shell::RealClock clock;
  auto *runtime = new shell::QtRuntime;  // never destroyed: see QtRuntime
  int status = 0;
  {
    shell::QtShell qt_shell(*config, table);
    shell::App app{qt_shell, clock, *runtime, &auth_state, &https_client};
    qt_shell.attach(app);

    // Hook points for the two background tasks: auth::init_auth and scheduler::start_scheduler.
    const startup::BackgroundTasks tasks{.session_startup = auth::init_auth, .queue_check = {}};
    QTimer::singleShot(0, &application, [&app, &tasks] {
      if (auto setup = startup::setup_step(app, tasks); !setup) {
        std::fprintf(stderr, "error while running Quenlark: failed to setup app: %s\n",
                     setup.error().c_str());
        QCoreApplication::exit(EXIT_FAILURE);
      }
    });
    status = application.exec();
    qt_shell.shutdown();
  }
  std::fflush(nullptr);
  return status;
}

}  // namespace quenlark_desktop
