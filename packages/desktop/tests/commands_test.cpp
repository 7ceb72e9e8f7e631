/*
 * Drives the page commands by name with JSON arguments and checks the answers, the files left
 * under the data directory and the windows of a fake shell. The fixture's tests mostly go through
 * one dispatch helper that needs its answer before dispatch returns, so they call synchronous
 * commands. Disk, clock and shell state is shared between the calls of a test, so a later call
 * sees what an earlier one did. The last two tests build a bare table with runtimes of their own,
 * to control when and on which thread an async command runs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "app/command_list.hpp"
#include "commands/table.hpp"
#include "quenlark_core/activity.hpp"
#include "quenlark_core/store.hpp"
#include "quenlark_core/time.hpp"
#include "setup.hpp"
#include "testing/rig.hpp"
#include "testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The base class is constructed before the rig and the command table and destroyed after them, so
// both live entirely inside the temporary home.
class Commands : public TempHome {
 protected:
  // The callback writes to a local by reference, so the command must answer before dispatch
  // returns. A missing answer is recorded as a failure and turned into an error, which lets the
  // test go on without reading an empty optional.
  commands::Answer call(std::string_view name, const json &args = json::object()) {
    std::optional<commands::Answer> answer;
    table.dispatch(app, name, args, [&](commands::Answer a) { answer = std::move(a); });
    EXPECT_TRUE(answer) << "no answer from " << name;
    return answer.value_or(std::unexpected(std::string("no answer")));
  }
  // For calls that must fail. If the command succeeds, the failure is recorded with the JSON it
  // answered, and the empty string returned makes a comparison with the expected message fail too.
  std::string error_of(std::string_view name, const json &args = json::object()) {
    const auto a = call(name, args);
    EXPECT_FALSE(a) << name << " answered " << (a ? a->dump() : "");
    return a ? "" : a.error();
  }
  // Puts a note straight into the queue directory without going through a command. It also creates
  // the data directory, which tests that write no note have to create themselves before they store
  // anything.
  void write_note(const std::string &id, const std::string &status = "pending") {
    fs::create_directories(data_dir() / "queue");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and is complete when the next command reads it.
    std::ofstream(data_dir() / "queue" / (id + ".md"))
        << "---\nid: " << id << "\nscheduledAt: 2025-06-01T09:00:00+02:00\nstatus: " << status
        << "\nmedia: []\ncreatedAt: 2025-05-30T10:00:00+02:00\n---\nHello from " << id << "\n";
  }

  // Must stay above the references below: members are initialised in declaration order, and each
  // reference binds to a part of this rig.
  rig::Rig rig_;
  shell::FakeShell &fake = rig_.fake;
  shell::VirtualClock &clock = rig_.clock;
  shell::InlineRuntime &runtime = rig_.runtime;
  shell::App &app = rig_.app;
  commands::CommandTable table = commands::build_command_table();
};

TEST_F(Commands, TableHoldsOnlyKnownCommandsWithTheirKinds) {
  // The 24 names pages may call, with their kinds; a name is in the table only once its body exists.
  const std::map<std::string, commands::Kind> known{
      {"get_note", commands::Kind::sync},
      {"quit_app", commands::Kind::sync},
      {"get_media", commands::Kind::sync},
      {"list_notes", commands::Kind::sync},
      {"check_auth", commands::Kind::async},
      {"get_cookie", commands::Kind::sync},
      {"set_cookie", commands::Kind::sync},
      {"archive_note", commands::Kind::sync},
      {"add_activity", commands::Kind::sync},
      {"run_mcp_setup", commands::Kind::sync},
      {"set_note_status", commands::Kind::sync},
      {"get_activity_log", commands::Kind::sync},
      {"fetch_note_stats", commands::Kind::async},
      {"get_cached_stats", commands::Kind::sync},
      {"save_stats_cache", commands::Kind::sync},
      {"show_login_window", commands::Kind::async},
      {"open_stats_window", commands::Kind::sync},
      {"clear_activity_log", commands::Kind::sync},
      {"trigger_check_queue", commands::Kind::async},
      {"complete_onboarding", commands::Kind::sync},
      {"get_substack_user_id", commands::Kind::async},
      {"recover_from_substack", commands::Kind::async},
      {"get_integration_status", commands::Kind::sync},
      {"local_times", commands::Kind::sync},
  };
  // A map silently drops a repeated key, so the size check catches a name listed twice.
  ASSERT_EQ(known.size(), 24u);
  // Checks one direction only: every name in the table must be known. The assertion on the name
  // comes first because at() throws on a missing key.
  for (const auto &name : table.names()) {
    ASSERT_TRUE(known.contains(name)) << name;
    EXPECT_EQ(table.kind_of(name), known.at(name)) << name;
  }
  // The other direction, for the names that must be present. A known name outside this list may be
  // absent from the table and the test still passes.
  for (const char *name :
       {"quit_app", "run_mcp_setup", "complete_onboarding", "get_integration_status", "open_stats_window",
        "list_notes", "get_note", "set_note_status", "archive_note", "get_media", "get_cached_stats",
        "save_stats_cache", "get_activity_log", "add_activity", "clear_activity_log"}) {
    EXPECT_TRUE(table.contains(name)) << name;
  }
}

// The store reads the rig's clock: what a page stamps through the commands is the virtual time the
// modules wait on, not the machine's.
TEST_F(Commands, StoreStampsTheVirtualTime) {
  const auto at = std::chrono::sys_days{std::chrono::year{2031} / 3 / 14} + std::chrono::hours{12};
  clock.set(at);
  write_note("n1");
  ASSERT_TRUE(call("set_note_status", {{"id", "n1"}, {"status", "posted"}}));
  // The stamp is written in UTC, so this text is the same whatever zone the machine is in.
  EXPECT_EQ(call("get_note", {{"id", "n1"}}).value().at("frontmatter").at("postedAt"),
            "2031-03-14T12:00:00+00:00");

  clock.advance(std::chrono::minutes{7});
  ASSERT_TRUE(call("add_activity", {{"message", "posted n1"}}));
  // The log line carries the local clock time, so the expected text is worked out from the
  // machine's zone instead of being fixed.
  const auto reading =
      quenlark_core::local_reading(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.now()));
  // Time since local midnight. The virtual clock now reads 12:07 UTC; in a zone two hours east
  // that is 14:07, or 847 minutes, and 847 / 60 = 14 with 847 % 60 = 7.
  const auto minutes =
      std::chrono::duration_cast<std::chrono::minutes>(reading - date::floor<date::days>(reading));
  char expected[32];
  std::snprintf(expected, sizeof expected, "%02d:%02d \u2014 posted n1",
                static_cast<int>(minutes.count() / 60), static_cast<int>(minutes.count() % 60));
  // The newest entry comes first in the log.
  EXPECT_EQ(quenlark_core::get_activity_log().value().front(), expected);

  // Mid-month at noon: the same month in every zone.
  ASSERT_TRUE(call("archive_note", {{"id", "n1"}}));
  // The month comes from the virtual time, not from the note's own scheduledAt or createdAt, which
  // both lie in 2025.
  EXPECT_TRUE(fs::exists(data_dir() / "archive" / "2031-03" / "n1.md"));
}

// The entry that takes arguments as text. Empty text counts as no arguments, a success carries
// JSON text, and a failure carries the plain message without JSON quotes.
TEST_F(Commands, PageCallsAnswerJsonText) {
  struct Case {
    const char *command;
    const char *args;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"get_cached_stats", "", true, "null"},
      {"get_cached_stats", "{}", true, "null"},
      {"get_note", "{\"id\":", false, "command `get_note`: the arguments are not valid JSON"},
      {"get_note", "{}", false, "command `get_note`: missing required key `id`"},
      {"nothing", "{}", false, "unknown command `nothing`"},
  };
  for (const auto &c : cases) {
    // The optional tells a callback that never ran from one that reported false.
    std::optional<std::pair<bool, std::string>> answer;
    table.call_from_page(app, c.command, c.args,
                         [&](bool ok, std::string text) { answer.emplace(ok, text); });
    ASSERT_TRUE(answer) << c.command << " " << c.args;
    EXPECT_EQ(answer->first, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(answer->second, c.text) << c.command << " " << c.args;
  }
}

// Names match exactly: a missing letter, another case, a trailing space or an empty name is
// unknown, and the message repeats the name as given.
TEST_F(Commands, UnknownOrMisspeltNamesAreRejected) {
  for (const char *name : {"list_note", "List_notes", "listNotes", "", "list_notes "}) {
    EXPECT_EQ(error_of(name), "unknown command `" + std::string(name) + "`");
  }
}

TEST_F(Commands, ArgumentErrorsNameKeyAndCommandAndRunNothing) {
  write_note("n1");
  struct Case {
    const char *command;
    json args;
    std::string error;
  };
  // The case with a numeric error has a valid id and status, so it would mark the note failed if
  // the body ran before all arguments were decoded. The pending status checked below shows that it
  // did not.
  const Case cases[] = {
      {"get_note", json::object(), "command `get_note`: missing required key `id`"},
      {"get_note",
       {{"id", 7}},
       "command `get_note`: invalid value for key `id`: expected a string, found number"},
      {"set_note_status", {{"id", "n1"}}, "command `set_note_status`: missing required key `status`"},
      {"set_note_status",
       {{"id", "n1"}, {"status", "done"}},
       "command `set_note_status`: invalid value for key `status`: " +
           quenlark_core::unknown_status_message("done")},
      {"set_note_status",
       {{"id", "n1"}, {"status", "failed"}, {"error", 3}},
       "command `set_note_status`: invalid value for key `error`: expected a string or null, found number"},
      {"get_media", {{"file_path", "x.png"}}, "command `get_media`: missing required key `filePath`"},
      {"add_activity",
       {{"message", nullptr}},
       "command `add_activity`: invalid value for key `message`: expected a string, found null"},
  };
  for (const auto &c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command << c.args.dump();
  EXPECT_EQ(quenlark_core::get_note("n1").value()->frontmatter.status, quenlark_core::NoteStatus::pending)
      << "a rejected call leaves the note alone";
  EXPECT_TRUE(quenlark_core::get_activity_log().value().empty());
  // Arguments that are not an object are refused as a whole, even for a command called elsewhere
  // without any keys.
  EXPECT_EQ(error_of("list_notes", json::array()),
            "command `list_notes`: the arguments must be a JSON object");
}

TEST_F(Commands, SetNoteStatusOptionalError) {
  write_note("n1");
  // Leaving out the key and passing null mean the same: no error text is stored.
  ASSERT_TRUE(call("set_note_status", {{"id", "n1"}, {"status", "failed"}}));
  EXPECT_EQ(quenlark_core::get_note("n1").value()->frontmatter.error, std::nullopt);
  ASSERT_TRUE(call("set_note_status", {{"id", "n1"}, {"status", "failed"}, {"error", nullptr}}));
  EXPECT_EQ(quenlark_core::get_note("n1").value()->frontmatter.error, std::nullopt);
  const auto a = call("set_note_status", {{"id", "n1"}, {"status", "failed"}, {"error", "boom"}});
  // Tests that the call succeeded, not the value in the answer: success here carries a JSON null,
  // checked next.
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, nullptr);
  EXPECT_EQ(quenlark_core::get_note("n1").value()->frontmatter.error, "boom");
}

TEST_F(Commands, NoteAnswersAreJsonInFieldOrder) {
  write_note("n1");
  // A key the command does not know is ignored, not rejected.
  const auto list = call("list_notes", {{"unused", true}});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["frontmatter"]["id"], "n1");
  const auto text = list->dump();
  // Positions in the dumped text are compared because the order of the fields is what is being
  // checked.
  EXPECT_LT(text.find("\"frontmatter\""), text.find("\"content\""));
  EXPECT_LT(text.find("\"content\""), text.find("\"filePath\""));

  const auto one = call("get_note", {{"id", "n1"}});
  ASSERT_TRUE(one);
  // The newline that ends the file is not part of the content.
  EXPECT_EQ((*one)["content"], "Hello from n1");
  // An id with no note is a successful null, not an error.
  EXPECT_EQ(*call("get_note", {{"id", "missing"}}), nullptr);
}

TEST_F(Commands, ActivityLogRoundTrip) {
  fs::create_directories(data_dir());
  ASSERT_TRUE(call("add_activity", {{"message", "first"}}));
  ASSERT_TRUE(call("add_activity", {{"message", "second"}}));
  const auto log = call("get_activity_log");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 2u);
  // Only the ending is compared, since the time in front depends on the clock and the zone.
  EXPECT_TRUE((*log)[0].get<std::string>().ends_with(" \u2014 second")) << log->dump();
  EXPECT_TRUE((*log)[1].get<std::string>().ends_with(" \u2014 first")) << log->dump();
  EXPECT_EQ(*call("clear_activity_log"), nullptr);
  EXPECT_EQ(*call("get_activity_log"), json::array());
}

TEST_F(Commands, StatsCacheCommands) {
  EXPECT_EQ(*call("get_cached_stats"), nullptr) << "no cache is not an error";
  fs::create_directories(data_dir());
  const json cache = {{"fetchedAt", "2025-06-01T10:00:00Z"}, {"userId", 42}, {"notes", json::array()}};
  ASSERT_TRUE(call("save_stats_cache", {{"cache", cache}}));
  const auto back = call("get_cached_stats");
  ASSERT_TRUE(back);
  // The order is the command's own: the json object passed in keeps its keys sorted, which would
  // put notes before userId.
  EXPECT_EQ(back->dump(), R"({"fetchedAt":"2025-06-01T10:00:00Z","userId":42,"notes":[]})");
  EXPECT_TRUE(
      error_of("save_stats_cache", {{"cache", {{"fetchedAt", "x"}, {"notes", json::array()}}}})
          .starts_with("command `save_stats_cache`: invalid value for key `cache`: missing field `userId`"));
}

// A relative path is resolved against the queue directory, and the message shows the resolved
// path, not the text the page sent.
TEST_F(Commands, GetMediaErrorNamesResolvedPath) {
  const auto err = error_of("get_media", {{"filePath", "pic.png"}});
  EXPECT_NE(err.find((data_dir() / "queue" / "pic.png").string()), std::string::npos) << err;
}

TEST_F(Commands, IntegrationStatusKeysInOrder) {
  auto status = call("get_integration_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dump(), R"({"claude_desktop_detected":false,"mcp_configured":false})");
}

TEST_F(Commands, RunMcpSetupInstallsAndRegisters) {
  // A development layout: the tool server beside the running executable.
  const fs::path bin = home_ / "build" / "bin";
  fs::create_directories(bin);
  // A plain stream does not create the file as executable, so the 0755 expected below has to be
  // set by the install.
  std::ofstream(bin / "quenlark-mcp") << "#!/bin/sh\n";
  // The desktop executable is never created; its path alone leads setup to the tool server in the
  // same directory.
  fake.set_executable_path(bin / "quenlark-desktop");
  ASSERT_TRUE(call("run_mcp_setup"));
  EXPECT_TRUE(fs::exists(data_dir() / "bin" / "quenlark-mcp"));
  // The mask keeps the nine read, write and execute bits and drops set-id and sticky bits.
  EXPECT_EQ(fs::status(data_dir() / "bin" / "quenlark-mcp").permissions() & fs::perms::all,
            static_cast<fs::perms>(0755));
  EXPECT_EQ(call("get_integration_status")->dump(),
            R"({"claude_desktop_detected":true,"mcp_configured":true})");
}

TEST_F(Commands, RunMcpSetupWithoutToolServerLeavesClaudeConfigAlone) {
  fake.set_executable_path(home_ / "nowhere" / "bin" / "quenlark-desktop");
  EXPECT_FALSE(call("run_mcp_setup"));
  // The path is tested first because it may be empty; having no path at all also counts as leaving
  // the config alone.
  EXPECT_FALSE(setup::claude_desktop_config_path() && fs::exists(*setup::claude_desktop_config_path()));
}

TEST_F(Commands, CompleteOnboardingMarksAndClosesWizard) {
  shell::WindowOptions wizard;
  wizard.label = "onboarding";
  ASSERT_TRUE(fake.build_window(wizard));
  EXPECT_EQ(*call("complete_onboarding"), nullptr);
  EXPECT_TRUE(fs::exists(data_dir() / ".setup-complete"));
  EXPECT_FALSE(fake.window("onboarding"));
  // Without a wizard window it still succeeds; a failing close is not reported.
  EXPECT_TRUE(call("complete_onboarding"));
}

TEST_F(Commands, CompleteOnboardingFailureKeepsWizardOpen) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  shell::WindowOptions wizard;
  wizard.label = "onboarding";
  ASSERT_TRUE(fake.build_window(wizard));
  fs::create_directories(data_dir());
  // Without the write bit the directory can still be entered and read, but the flag file cannot be
  // created in it.
  fs::permissions(data_dir(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(error_of("complete_onboarding").starts_with("Cannot write setup flag: "));
  EXPECT_TRUE(fake.window("onboarding"));
}

TEST_F(Commands, CompleteOnboardingFailureWhenDataDirIsAFile) {
  // Works as root too: a file where the data directory should be.
  shell::WindowOptions wizard;
  wizard.label = "onboarding";
  ASSERT_TRUE(fake.build_window(wizard));
  // The file takes the directory's own path, so creating the directory fails before the flag is
  // tried, hence a different message from the test above.
  std::ofstream(data_dir()) << "not a directory";
  EXPECT_TRUE(error_of("complete_onboarding").starts_with("Cannot create .veltmarsh dir: "));
  EXPECT_TRUE(fake.window("onboarding"));
}

TEST_F(Commands, QuitAppAsksTheShellToExit) {
  EXPECT_EQ(*call("quit_app"), nullptr);
  EXPECT_EQ(fake.exit_status(), 0);
}

TEST_F(Commands, OpenStatsWindowThroughTheTable) {
  EXPECT_EQ(*call("open_stats_window"), nullptr);
  EXPECT_TRUE(fake.window("stats"));
  // The window is closed first so that the next call has to build one again and meets the injected
  // failure.
  fake.user_close("stats");
  fake.fail("build_window", "boom");
  EXPECT_EQ(error_of("open_stats_window"), "Failed to create stats window: boom");
}

// The mechanism itself: typed arguments, async commands on the runtime.
TEST(CommandTableMechanism, AsyncCommandRunsOnRuntimeAndAnswersLater) {
  // Holds the tasks instead of running them, so the test decides when each one runs. Tasks stay in
  // the list after running.
  struct QueueRuntime : shell::Runtime {
    std::vector<std::function<void()>> tasks;
    void spawn(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  } runtime;
  shell::FakeShell fake;
  shell::VirtualClock clock;
  shell::App app{fake, clock, runtime};
  commands::CommandTable table;
  // The body's parameter type drives the decoding: the value under userId must fit std::int64_t
  // before the body is called. The body's own error becomes the answer's error.
  table.async(
      "fetch_note_stats",
      [](shell::App &, std::int64_t user) -> std::expected<std::vector<std::string>, std::string> {
        if (user < 0) return std::unexpected(std::string("bad user"));
        return std::vector<std::string>{std::to_string(user)};
      },
      "userId");

  std::vector<commands::Answer> answers;
  table.dispatch(app, "fetch_note_stats", {{"userId", 7}}, [&](commands::Answer a) { answers.push_back(a); });
  EXPECT_TRUE(answers.empty()) << "the table returns before the task runs";
  ASSERT_EQ(runtime.tasks.size(), 1u);
  runtime.tasks[0]();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]->dump(), R"(["7"])");

  table.dispatch(app, "fetch_note_stats", {{"userId", "7"}},
                 [&](commands::Answer a) { answers.push_back(a); });
  ASSERT_EQ(answers.size(), 2u) << "argument errors answer at once, without a task";
  EXPECT_EQ(
      answers[1].error(),
      "command `fetch_note_stats`: invalid value for key `userId`: expected a 64-bit integer, found string");
  // This is 2^63, one more than the largest signed 64-bit value, so it is a number but still does
  // not fit.
  table.dispatch(app, "fetch_note_stats", {{"userId", 9223372036854775808ull}},
                 [&](commands::Answer a) { answers.push_back(a); });
  EXPECT_FALSE(answers.back()) << "beyond a signed 64-bit integer";
  table.dispatch(app, "fetch_note_stats", {{"userId", -1}},
                 [&](commands::Answer a) { answers.push_back(a); });
  // -1 decodes as a valid integer, so a task is queued, and the refusal comes from the body only
  // when that task runs.
  runtime.tasks.back()();
  EXPECT_EQ(answers.back(), std::unexpected(std::string("bad user")));
}

TEST(CommandTableMechanism, TwoAsyncCallsRunConcurrently) {
  struct ThreadRuntime : shell::Runtime {
    std::vector<std::thread> threads;
    // The vector needs no lock because both dispatches are made from the test's own thread.
    void spawn(std::function<void()> task) override { threads.emplace_back(std::move(task)); }
  } runtime;
  shell::FakeShell fake;
  shell::VirtualClock clock;
  shell::App app{fake, clock, runtime};
  commands::CommandTable table;
  std::atomic<int> inside{0};
  std::atomic<int> both{0};
  // Each body counts itself in, then waits for the other. The count never goes down, so both see 2
  // if they overlap. Run one after the other, the first would give up at 1 and only the second
  // would see 2, leaving both at 1.
  table.async("wait", [&](shell::App &) {
    ++inside;
    // The wait is bounded at 2000 sleeps of a millisecond, about two seconds or a little more, so
    // a table that runs calls in turn fails the test instead of hanging it.
    for (int i = 0; i < 2000 && inside < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (inside == 2) ++both;
  });
  // Atomic because the two answers may arrive on different threads.
  std::atomic<int> answered{0};
  table.dispatch(app, "wait", json::object(), [&](commands::Answer) { ++answered; });
  table.dispatch(app, "wait", json::object(), [&](commands::Answer) { ++answered; });
  // Joining comes before the counters are read and before the locals the tasks refer to go away;
  // destroying a thread that is still joinable would end the program.
  for (auto &t : runtime.threads) t.join();
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(both, 2);
}

}  // namespace
