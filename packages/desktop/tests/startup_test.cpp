/*
 * Runs the startup step and the opener of the statistics window against a fake shell with a
 * virtual clock and an inline runtime, then reads back the windows, calls and files that result.
 * The setup marker and the queue directory in a temporary home decide whether the wizard appears.
 * The failure cases check which shell errors stop startup and which are passed over.
 */
#include "startup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "commands/table.hpp"
#include "setup.hpp"
#include "testing/rig.hpp"
#include "testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

class Startup : public TempHome {
 protected:
  // Must stay the first member: the references below are bound to its parts, and members are
  // initialised in the order of their declaration.
  rig::Rig rig_;
  shell::FakeShell &fake = rig_.fake;
  shell::VirtualClock &clock = rig_.clock;
  shell::InlineRuntime &runtime = rig_.runtime;
  shell::App &app = rig_.app;
};

TEST_F(Startup, FirstLaunchWithoutDataDirectoryShowsWizard) {
  ASSERT_TRUE(startup::setup_step(app, {}));
  EXPECT_TRUE(fake.accessory());
  ASSERT_TRUE(fake.tray("main-tray"));

  const auto main = fake.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->options.content.target, "index.html");
  EXPECT_EQ(main->options.title, "Quenlark");
  EXPECT_EQ(main->width, 350);
  EXPECT_EQ(main->height, 320);
  EXPECT_FALSE(main->visible) << "the popover waits for the first tray click";
  EXPECT_FALSE(main->options.decorations);
  EXPECT_TRUE(main->options.transparent);
  EXPECT_TRUE(main->options.always_on_top);
  EXPECT_FALSE(main->options.resizable);

  const auto wizard = fake.window("onboarding");
  ASSERT_TRUE(wizard);
  EXPECT_EQ(wizard->options.content.target, "onboarding.html");
  EXPECT_EQ(wizard->options.title, "Welcome to Quenlark");
  EXPECT_EQ(wizard->width, 560);
  EXPECT_EQ(wizard->height, 520);
  EXPECT_TRUE(wizard->options.centered);
  EXPECT_FALSE(wizard->options.resizable);
  EXPECT_TRUE(wizard->visible);
  EXPECT_TRUE(wizard->options.decorations);
  // Showing the wizard does not write the marker, so a wizard that is not completed comes back at
  // the next start.
  EXPECT_FALSE(fs::exists(data_dir() / ".setup-complete"));

  // The focus-lost handler is on `main` and the tray comes before the window.
  const auto calls = fake.calls();
  // Gives the index of the first such call, or the length of the list when there is none.
  const auto pos = [&](const std::string &c) {
    return std::find(calls.begin(), calls.end(), c) - calls.begin();
  };
  EXPECT_LT(pos("make_accessory"), pos("build_tray main-tray"));
  EXPECT_LT(pos("build_tray main-tray"), pos("build_window main"));
  EXPECT_LT(pos("build_window main"), pos("on_focus_lost main"));
}

TEST_F(Startup, ExistingQueueDirectoryMarksSetupDoneWithoutWizard) {
  fs::create_directories(data_dir() / "queue");
  ASSERT_TRUE(startup::setup_step(app, {}));
  EXPECT_FALSE(fake.window("onboarding"));
  EXPECT_TRUE(fs::exists(data_dir() / ".setup-complete"));
}

TEST_F(Startup, UnwritableMarkerShowsWizardEveryStart) {
  fs::create_directories(data_dir() / "queue");
  // The queue directory alone would suppress the wizard, but the marker cannot be written here.
  // Startup goes on all the same and falls back to the wizard.
  fs::permissions(data_dir(), fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  ASSERT_TRUE(startup::setup_step(app, {}));
  EXPECT_TRUE(fake.window("onboarding"));
}

TEST_F(Startup, MarkerPresentMeansNoWizard) {
  ASSERT_TRUE(setup::mark_setup_complete());
  ASSERT_TRUE(startup::setup_step(app, {}));
  EXPECT_FALSE(fake.window("onboarding"));
}

TEST_F(Startup, BackgroundTasksStartDetachedOnTheRuntime) {
  // The tasks have run by the time the startup step returns, so the list can be read without
  // waiting, in the order they were started.
  std::vector<std::string> started;
  startup::BackgroundTasks tasks{[&](shell::App &) { started.push_back("session"); },
                                 [&](shell::App &) { started.push_back("queue"); }};
  ASSERT_TRUE(startup::setup_step(app, tasks));
  EXPECT_EQ(started, (std::vector<std::string>{"session", "queue"}));
}

TEST_F(Startup, FailuresOfTrayMainAndWizardStopStartup) {
  // The label narrows a failure to one window, so the third row gets past the main window and
  // fails at the wizard. That row relies on the home having no marker. The shell's error comes
  // through without a prefix.
  for (const auto &[op, label] : std::vector<std::pair<std::string, std::string>>{
           {"build_tray", ""}, {"build_window", "main"}, {"build_window", "onboarding"}}) {
    shell::FakeShell failing;
    failing.fail(op, "refused", label);
    shell::App failing_app{failing, clock, runtime};
    EXPECT_EQ(startup::setup_step(failing_app, {}), std::unexpected(std::string("refused"))) << op << label;
  }
}

TEST_F(Startup, OpenStatsWindowBuildsOnceThenBringsForward) {
  ASSERT_TRUE(startup::open_stats_window(app));
  auto stats = fake.window("stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->options.title, "Quenlark \u2014 Stats");
  EXPECT_EQ(stats->width, 960);
  EXPECT_EQ(stats->height, 820);
  EXPECT_TRUE(stats->options.resizable);
  EXPECT_TRUE(stats->visible);
  EXPECT_FALSE(stats->focused);

  // Hiding keeps the window, so the next call has to show and focus it and must not build a second
  // one under the label.
  ASSERT_TRUE(fake.hide("stats"));
  ASSERT_TRUE(startup::open_stats_window(app));
  EXPECT_EQ(fake.window_labels(), std::vector<std::string>{"stats"});
  EXPECT_TRUE(fake.window("stats")->visible);
  EXPECT_TRUE(fake.window("stats")->focused);

  fake.fail("show", "x");
  fake.fail("focus", "y");
  EXPECT_TRUE(startup::open_stats_window(app)) << "show and focus failures are ignored";

  fake.user_close("stats");
  fake.clear_failures();
  ASSERT_TRUE(startup::open_stats_window(app));
  EXPECT_EQ(fake.window("stats")->width, 960) << "a new window after the user closed it";

  // The window has to be gone first: while it exists, opening just brings it forward and would not
  // reach the failing build.
  fake.user_close("stats");
  fake.fail("build_window", "no display");
  EXPECT_EQ(startup::open_stats_window(app),
            std::unexpected(std::string("Failed to create stats window: no display")));
}

}  // namespace
