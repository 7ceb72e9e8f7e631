// The real quenlark-desktop under the test's display, with a temporary HOME: start-up, the tray, the hidden
// popover and the first-launch wizard, observed through the X server (xwininfo) and the program's
// diagnostic lines (QUENLARK_SHELL_TRACE).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include "testing/temp_home.hpp"

namespace {

const QString PROGRAM = QStringLiteral(QUENLARK_BIN_DIR "/quenlark-desktop");

// Returns standard output only. A tool that cannot start or prints just an error gives an empty
// string, which find_window takes as no such window.
QString run_tool(const QString &tool, const QStringList &args) {
  QProcess p;
  p.start(tool, args);
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput());
}

struct XWindow {
  bool found = false;
  bool viewable = false;
  int width = 0;
  int height = 0;
};

// Reads the window's state from the text of xwininfo, which matches the whole title, so "Quenlark"
// does not find "Welcome to Quenlark". Sizes stay 0 when their lines are absent.
XWindow find_window(const QString &title) {
  const QString info = run_tool(QStringLiteral("xwininfo"), {QStringLiteral("-name"), title});
  XWindow w;
  if (info.isEmpty()) return w;
  w.found = true;
  w.viewable = info.contains(QStringLiteral("Map State: IsViewable"));
  for (const auto &line : info.split('\n')) {
    const auto t = line.trimmed();
    if (t.startsWith(QStringLiteral("Width:"))) w.width = t.mid(6).trimmed().toInt();
    if (t.startsWith(QStringLiteral("Height:"))) w.height = t.mid(7).trimmed().toInt();
  }
  return w;
}

class Program : public TempHome {
 protected:
  // The environment must be set before the launch, since the child gets its copy then. A failed
  // ASSERT leaves only this helper, not the test; wait_for_line then returns false because nothing
  // runs.
  void start() {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), QString::fromStdString(home_.string()));
    env.insert(QStringLiteral("QUENLARK_SHELL_TRACE"), QStringLiteral("1"));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(PROGRAM, {});
    ASSERT_TRUE(process.waitForStarted(10000));
  }
  // Waits until the program's diagnostics contain `line`.
  bool wait_for_line(const QString &line, int timeout_ms = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeout_ms) {
      // Waits at most 100 ms a round, so the deadline and the process state are looked at
      // regularly.
      process.waitForReadyRead(100);
      // Output is appended, so a line split between two reads is still found, and tests can search
      // for earlier lines after the wait.
      errors += QString::fromUtf8(process.readAllStandardError());
      if (errors.contains(line)) return true;
      // Checked after the read, so the last words of a program that has just exited are still
      // searched.
      if (process.state() == QProcess::NotRunning) return false;
    }
    return false;
  }
  // Asks the program to quit and kills it after 10 seconds. It has to be gone before the base
  // class tears down, because it runs with home_ as its HOME.
  void TearDown() override {
    if (process.state() != QProcess::NotRunning) {
      process.terminate();
      if (!process.waitForFinished(10000)) process.kill();
      process.waitForFinished(5000);
    }
    TempHome::TearDown();
  }

  QProcess process;
  QString errors;
};

TEST_F(Program, FirstLaunchShowsWizardAndKeepsPopoverHidden) {
  start();
  ASSERT_TRUE(wait_for_line(QStringLiteral("window onboarding loaded ok"))) << errors.toStdString();
  // These lines are searched without another wait, so the program must print them before it
  // reports the wizard as loaded.
  EXPECT_TRUE(errors.contains(QStringLiteral("[shell] tray main-tray registered"))) << errors.toStdString();
  EXPECT_TRUE(errors.contains(QStringLiteral("window main built 350x320 visible=no")));
  EXPECT_TRUE(errors.contains(QStringLiteral("window onboarding built 560x520 visible=yes")));
  EXPECT_FALSE(errors.contains(QStringLiteral("error while running Quenlark")));

  const auto wizard = find_window(QStringLiteral("Welcome to Quenlark"));
  EXPECT_TRUE(wizard.found);
  EXPECT_TRUE(wizard.viewable);
  EXPECT_EQ(wizard.width, 560);
  EXPECT_EQ(wizard.height, 520);
  // A popover that the X server does not list passes too, since viewable starts as false.
  const auto popover = find_window(QStringLiteral("Quenlark"));
  EXPECT_FALSE(popover.viewable) << "the popover waits for the first tray click";
  EXPECT_FALSE(std::filesystem::exists(data_dir() / ".setup-complete"));
  EXPECT_EQ(process.state(), QProcess::Running);
}

TEST_F(Program, ExistingQueueMeansNoWizard) {
  // The folder must exist before the start; an empty one is enough to skip the wizard, and the
  // program then writes the marker itself.
  std::filesystem::create_directories(data_dir() / "queue");
  start();
  ASSERT_TRUE(wait_for_line(QStringLiteral("window main loaded"))) << errors.toStdString();
  EXPECT_FALSE(errors.contains(QStringLiteral("window onboarding")));
  EXPECT_FALSE(find_window(QStringLiteral("Welcome to Quenlark")).found);
  EXPECT_TRUE(std::filesystem::exists(data_dir() / ".setup-complete"));
  EXPECT_EQ(process.state(), QProcess::Running);
}

TEST_F(Program, LaterStartWithMarkerShowsNoWizard) {
  std::filesystem::create_directories(data_dir());
  // The marker counts by its presence: it is empty here, and there is no queue folder to skip the
  // wizard instead.
  write_file(data_dir() / ".setup-complete", "");
  start();
  ASSERT_TRUE(wait_for_line(QStringLiteral("window main loaded"))) << errors.toStdString();
  EXPECT_FALSE(find_window(QStringLiteral("Welcome to Quenlark")).found);
}

}  // namespace
