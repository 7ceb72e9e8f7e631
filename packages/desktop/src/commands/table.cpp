/*
 * Looks commands up by name, runs them and delivers their answers, either as JSON values or as
 * text for a page. call_from_page parses the text and hands over to dispatch, which lets the
 * entry's body read the arguments and then runs the resulting call in place or as a runtime task.
 * The bodies made by CommandTable::add reach the read_arg overloads through detail::read_into,
 * which wraps a reader's message with the command and key.
 */
#include "commands/table.hpp"

#include "support/json.hpp"

namespace commands {

namespace {
std::string type_name(const nlohmann::json &v) { return v.type_name(); }
}  // namespace

// value is never null when read_into calls this, because a missing key of a non-optional type is
// reported before any reader runs.
std::expected<std::string, std::string> read_arg(const nlohmann::json *value, std::string *) {
  if (!value->is_string()) return std::unexpected("expected a string, found " + type_name(*value));
  return value->get<std::string>();
}

std::expected<std::int64_t, std::string> read_arg(const nlohmann::json *value, std::int64_t *) {
  std::int64_t out = 0;
  if (!support::read_i64(*value, out)) {
    return std::unexpected("expected a 64-bit integer, found " + type_name(*value));
  }
  return out;
}

std::expected<quenlark_core::NoteStatus, std::string> read_arg(const nlohmann::json *value,
                                                               quenlark_core::NoteStatus *) {
  return quenlark_core::status_from_json(*value);
}

// The one reader here that accepts a null pointer: read_into passes a missing key on when the
// parameter type is optional.
std::expected<std::optional<std::string>, std::string> read_arg(const nlohmann::json *value,
                                                                std::optional<std::string> *) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return std::unexpected("expected a string or null, found " + type_name(*value));
  return std::optional<std::string>{value->get<std::string>()};
}

std::expected<queue::StatsCache, std::string> read_arg(const nlohmann::json *value, queue::StatsCache *) {
  return queue::stats_cache_from_json(*value);
}

// Stops at the first item that is not a string and gives its zero-based place: ["a", 5] fails with
// "expected a list of strings, found number at 1". An empty array is a valid empty list.
std::expected<std::vector<std::string>, std::string> read_arg(const nlohmann::json *value,
                                                              std::vector<std::string> *) {
  if (!value->is_array()) return std::unexpected("expected a list of strings, found " + type_name(*value));
  std::vector<std::string> out;
  out.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    const nlohmann::json &item = (*value)[i];
    if (!item.is_string()) {
      return std::unexpected("expected a list of strings, found " + type_name(item) + " at " +
                             std::to_string(i));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

namespace detail {

std::string missing_key_error(std::string_view command, std::string_view key) {
  return "command `" + std::string(command) + "`: missing required key `" + std::string(key) + "`";
}

std::string bad_value_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "command `" + std::string(command) + "`: invalid value for key `" + std::string(key) +
         "`: " + std::string(reason);
}

}  // namespace detail

// A repeated name replaces the earlier entry. Nothing here locks entries_, so registration must be
// over before other threads use the table.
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
  // A body made by add moves the values it read into storage shared with the call, so args may go
  // away afterwards. The call moves them out again when it runs, so it is good for one run only.
  auto call = it->second.body(app, args);
  if (!call) {
    reply(std::unexpected(call.error()));
    return;
  }
  if (it->second.kind == Kind::sync) {
    reply((*call)());
    return;
  }
  app.runtime.spawn([call = std::move(*call), reply = std::move(reply)] { reply(call()); });
}

void CommandTable::call_from_page(shell::App &app, std::string_view name, std::string_view args_json,
                                  TextReply reply) const {
  // With exceptions turned off, bad text yields a discarded value to test for. Text such as [1]
  // passes here and is refused by dispatch, since it is not an object.
  auto args = nlohmann::json::parse(args_json.empty() ? std::string_view("{}") : args_json, nullptr, false);
  if (args.is_discarded()) {
    reply(false, "command `" + std::string(name) + "`: the arguments are not valid JSON");
    return;
  }
  dispatch(app, name, args, [reply = std::move(reply)](Answer answer) {
    // A text from outside (a cookie value, a file name) may carry bytes that are not UTF-8; they must not
    // turn an answer into an exception.
    if (answer) {
      // Compact output that keeps non-ASCII characters as they are and replaces invalid bytes. A
      // command that returns nothing arrives as the text null.
      reply(true, answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else {
      // The error goes out as plain text, not as a JSON string, so the receiver must check the
      // flag before parsing.
      reply(false, answer.error());
    }
  });
}

bool CommandTable::contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }

std::optional<Kind> CommandTable::kind_of(std::string_view name) const {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second.kind;
}

// Names come out in sorted order, because entries_ is a std::map, not in order of registration.
std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto &[name, entry] : entries_) out.push_back(name);
  return out;
}

}  // namespace commands
