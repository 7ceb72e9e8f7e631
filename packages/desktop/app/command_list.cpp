/*
 * Binds the command names a page may call to the functions that answer them, and holds the bodies
 * of the few commands that combine calls of other modules. A page call reaches the finished table
 * by name with its arguments as JSON; the entry's lambda hands them, and the App where needed, to
 * the module that does the work. The strings after a lambda name the JSON arguments in the order
 * of its parameters after App, so both lists must change together.
 */
#include "app/command_list.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "auth/auth.hpp"
#include "quenlark_core/activity.hpp"
#include "quenlark_core/store.hpp"
#include "queue.hpp"
#include "scheduler/rules.hpp"
#include "scheduler/scheduler.hpp"
#include "setup.hpp"
#include "startup.hpp"
#include "substack/stats.hpp"

namespace commands {

void quit_app(shell::App &app) {
  if (!app.shell.exit(0)) {
    // No event loop to hand the request to: end here, as the loop's end would have.
    std::fflush(nullptr);
    // _Exit runs no exit handlers and flushes no streams, which is why the flush comes first.
    std::_Exit(0);
  }
}

std::expected<void, std::string> run_mcp_setup(shell::App &app) {
  // The binary goes first: if its installation fails, the Claude Desktop configuration is left
  // untouched and the page receives the installer's error.
  if (auto installed = setup::install_mcp_binary(app.shell.resource_dir(), app.shell.executable_path());
      !installed) {
    return installed;
  }
  return setup::inject_claude_desktop_config();
}

std::expected<void, std::string> complete_onboarding(shell::App &app) {
  // Completion is recorded before the window closes, so a failure to record it leaves the window
  // open and reaches the page. A failed close is ignored, because the setup already counts as
  // complete.
  if (auto marked = setup::mark_setup_complete(); !marked) return marked;
  if (app.shell.window_exists("onboarding")) (void)app.shell.close("onboarding");
  return {};
}

nlohmann::ordered_json get_integration_status() {
  nlohmann::ordered_json status;
  status["claude_desktop_detected"] = setup::claude_desktop_detected();
  status["mcp_configured"] = setup::is_mcp_configured();
  return status;
}

nlohmann::ordered_json local_times(const std::vector<std::string> &times) {
  // An explicit array, so that an empty list answers [] and not null.
  auto answers = nlohmann::ordered_json::array();
  for (const std::string &text : times) {
    const auto local = scheduler::local_trigger(text);
    if (!local) {
      // The null holds the place of the unreadable text: answer i always belongs to times[i].
      answers.push_back(nullptr);
      continue;
    }
    nlohmann::ordered_json answer;
    // Floor rounds towards the past on both sides of 1970: 1.5 ms becomes 1, and -1.5 ms becomes
    // -2 where a plain cast would give -1.
    answer["at"] = std::chrono::floor<std::chrono::milliseconds>(local->utc).time_since_epoch().count();
    answer["offset"] = local->offset.count();
    answers.push_back(std::move(answer));
  }
  return answers;
}

// No lambda captures anything; each gets the App when it is called. The table can therefore be
// built before an App exists, as Wiring does.
CommandTable build_command_table() {
  using quenlark_core::NoteStatus;
  using shell::App;
  CommandTable t;
  // Shell and setup.
  t.sync("quit_app", [](App &app) { quit_app(app); });
  t.sync("run_mcp_setup", [](App &app) { return run_mcp_setup(app); });
  t.sync("complete_onboarding", [](App &app) { return complete_onboarding(app); });
  t.sync("get_integration_status", [](App &) { return get_integration_status(); });
  // Times as the pages show them.
  t.sync(
      "local_times", [](App &, std::vector<std::string> times) { return local_times(times); }, "times");
  t.sync("open_stats_window", [](App &app) { return startup::open_stats_window(app); });
  // Queue, media and statistics cache.
  t.sync("list_notes", [](App &) { return quenlark_core::list_notes(); });
  t.sync(
      "get_note", [](App &, std::string id) { return queue::get_note(id); }, "id");
  t.sync(
      "set_note_status",
      [](App &, std::string id, NoteStatus status, std::optional<std::string> error) {
        return queue::set_note_status(id, status, std::move(error));
      },
      "id", "status", "error");
  t.sync(
      "archive_note", [](App &, std::string id) { return queue::archive_note(id); }, "id");
  t.sync(
      "get_media", [](App &, std::string path) { return queue::get_media(path); }, "filePath");
  t.sync("get_cached_stats", [](App &) { return queue::get_cached_stats(); });
  t.sync(
      "save_stats_cache", [](App &, queue::StatsCache c) { return queue::save_stats_cache(c); }, "cache");
  // Activity log.
  t.sync("get_activity_log", [](App &) { return quenlark_core::get_activity_log(); });
  t.sync(
      "add_activity", [](App &, std::string m) { return quenlark_core::add_activity(m); }, "message");
  t.sync("clear_activity_log", [](App &) { return quenlark_core::clear_activity_log(); });
  // Substack session and login.
  t.async("check_auth", [](App &app) { return auth::check_auth(app); });
  // Only copies the in-memory value under its mutex, whereas check_auth blocks on a request to
  // Substack.
  t.sync("get_cookie", [](App &app) { return auth::get_cookie(app); });
  t.sync(
      "set_cookie", [](App &app, std::string cookie) { return auth::set_cookie(app, std::move(cookie)); },
      "cookie");
  t.async("show_login_window", [](App &app) { return auth::show_login_window(app); });
  // Substack statistics.
  t.async("get_substack_user_id", [](App &app) { return substack::get_substack_user_id(app); });
  t.async(
      "fetch_note_stats", [](App &app, std::int64_t id) { return substack::fetch_note_stats(app, id); },
      "userId");
  // Publishing.
  t.async("trigger_check_queue", [](App &app) { return scheduler::trigger_check_queue(app); });
  t.async("recover_from_substack", [](App &app) { return scheduler::recover_from_substack(app); });
  return t;
}

}  // namespace commands
