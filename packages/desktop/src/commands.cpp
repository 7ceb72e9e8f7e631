/*
 * Registers the application's commands by name and runs them on request. build_command_table ties
 * each name to a function of the queue, setup, auth or statistics code and to the JSON keys of its
 * arguments. dispatch finds the entry, lets its body turn the JSON arguments into a call, and runs
 * that call in place or on the runtime. Unknown names, arguments that are not an object and
 * unreadable values are answered with an error before any call is made. The read_arg overloads
 * convert single JSON values and say what they expected when they cannot.
 */
#include "commands.hpp"

#include <cstdio>
#include <cstdlib>

#include "auth.hpp"
#include "quenlark_core/activity.hpp"
#include "quenlark_core/store.hpp"
#include "setup.hpp"
#include "startup.hpp"
#include "substack_stats.hpp"

namespace commands {

namespace {
std::string type_name(const nlohmann::json &v) { return v.type_name(); }
}  // namespace

// The unnamed pointer only selects the overload, since C++ cannot overload on the return type; it
// is never read. value must not be null here.
std::expected<std::string, std::string> read_arg(const nlohmann::json *value, std::string *) {
  if (!value->is_string()) return std::unexpected("expected a string, found " + type_name(*value));
  return value->get<std::string>();
}

std::expected<std::int64_t, std::string> read_arg(const nlohmann::json *value, std::int64_t *) {
  std::int64_t out = 0;
  if (!substack::detail::read_i64(*value, out)) {
    return std::unexpected("expected a 64-bit integer, found " + type_name(*value));
  }
  return out;
}

std::expected<quenlark_core::NoteStatus, std::string> read_arg(const nlohmann::json *value,
                                                               quenlark_core::NoteStatus *) {
  return quenlark_core::status_from_json(*value);
}

// A null pointer and a JSON null both succeed as an empty optional, while an empty string stays a
// present value. Anything else that is not a string is an error.
std::expected<std::optional<std::string>, std::string> read_arg(const nlohmann::json *value,
                                                                std::optional<std::string> *) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return std::unexpected("expected a string or null, found " + type_name(*value));
  return std::optional<std::string>{value->get<std::string>()};
}

std::expected<queue::StatsCache, std::string> read_arg(const nlohmann::json *value, queue::StatsCache *) {
  return queue::stats_cache_from_json(*value);
}

namespace detail {

// For get_note without its id this gives: command `get_note`: missing required key `id`.
std::string missing_key_error(std::string_view command, std::string_view key) {
  return "command `" + std::string(command) + "`: missing required key `" + std::string(key) + "`";
}

std::string bad_value_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "command `" + std::string(command) + "`: invalid value for key `" + std::string(key) +
         "`: " + std::string(reason);
}

}  // namespace detail

// A second registration under the same name silently replaces the first, kind and body together.
void CommandTable::add_raw(Kind kind, const std::string &name, Body body) {
  entries_[name] = Entry{kind, std::move(body)};
}

void CommandTable::dispatch(shell::App &app, std::string_view name, const nlohmann::json &args,
                            Reply reply) const {
  const auto it = entries_.find(name);
  if (it == entries_.end()) {
    reply(std::unexpected("unknown command `" + std::string(name) + "`"));
    return;
  }
  if (!args.is_object()) {
    reply(std::unexpected("command `" + std::string(name) + "`: the arguments must be a JSON object"));
    return;
  }
  // Arguments are read on the calling thread for both kinds. The returned call must not depend on
  // args, because an async call may run after dispatch has returned and the caller's JSON is gone.
  auto call = it->second.body(app, args);
  if (!call) {
    reply(std::unexpected(call.error()));
    return;
  }
  // A sync command has finished, and its reply has been made, before dispatch returns, so a slow
  // one holds up the calling thread.
  if (it->second.kind == Kind::sync) {
    reply((*call)());
    return;
  }
  // The call and the reply move into the task because both are locals of this function. The reply
  // therefore runs on the task's thread, and whatever it captures must be usable there.
  app.runtime.spawn([call = std::move(*call), reply = std::move(reply)] { reply(call()); });
}

bool CommandTable::contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }

// An empty result means the name is unknown, which keeps that case apart from either real kind.
std::optional<Kind> CommandTable::kind_of(std::string_view name) const {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second.kind;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto &[name, entry] : entries_) out.push_back(name);
  return out;
}

// When the shell accepts the request this returns normally and the command is still answered. In
// the other case the process ends inside this function and no reply follows.
void quit_app(shell::App &app) {
  if (!app.shell.exit(0)) {
    // No event loop to hand the request to: end here, as the loop's end would have.
    std::fflush(nullptr);
    // _Exit runs no exit handlers or static destructors and need not flush stdio, which is why the
    // buffers are written out just before.
    std::_Exit(0);
  }
}

// The order matters: a failed install returns its error before the configuration is touched.
std::expected<void, std::string> run_mcp_setup(shell::App &app) {
  if (auto installed = setup::install_mcp_binary(app.shell.resource_dir(), app.shell.executable_path());
      !installed) {
    return installed;
  }
  return setup::inject_claude_desktop_config();
}

// The mark is made before the window closes, so if it fails the window stays open and the caller
// gets the error. A window that is already gone is no failure.
std::expected<void, std::string> complete_onboarding(shell::App &app) {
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

// The strings after each body are the JSON keys of its parameters, in the same order. They are
// part of what callers send: get_media reads its path from filePath, so renaming a C++ parameter
// changes nothing, but renaming a key does.
CommandTable build_command_table() {
  using quenlark_core::NoteStatus;
  using shell::App;
  CommandTable t;
  // Shell and setup.
  t.sync("quit_app", [](App &app) { quit_app(app); });
  t.sync("run_mcp_setup", [](App &app) { return run_mcp_setup(app); });
  t.sync("complete_onboarding", [](App &app) { return complete_onboarding(app); });
  t.sync("get_integration_status", [](App &) { return get_integration_status(); });
  t.sync("open_stats_window", [](App &app) { return startup::open_stats_window(app); });
  // Queue, media and statistics cache.
  t.sync("list_notes", [](App &) { return quenlark_core::list_notes(); });
  t.sync(
      "get_note", [](App &, std::string id) { return queue::get_note(id); }, "id");
  // The error text is optional, so leaving the key out and sending null both reach set_note_status
  // as an empty optional.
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
  t.sync("get_cookie", [](App &app) { return auth::get_cookie(app); });
  t.sync(
      "set_cookie", [](App &app, std::string cookie) { return auth::set_cookie(app, std::move(cookie)); },
      "cookie");
  // Async, so the window is built from a runtime task and the calling thread does not wait for it.
  t.async("show_login_window", [](App &app) { return auth::show_login_window(app); });
  // Substack statistics.
  t.async("get_substack_user_id", [](App &app) { return substack::get_substack_user_id(app); });
  t.async(
      "fetch_note_stats", [](App &app, std::int64_t id) { return substack::fetch_note_stats(app, id); },
      "userId");
  // Later modules add their commands here, one line each.
  return t;
}

}  // namespace commands
