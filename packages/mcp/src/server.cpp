#include "server.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <utility>
#include <vector>

#include "json_text.hpp"
#include "quenlark_core/note.hpp"
#include "tools.hpp"

namespace quenlark_mcp {
namespace {

using nlohmann::json;

void diagnostic(std::ostream &err, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  err.write(line.data(), static_cast<std::streamsize>(line.size()));
  err.flush();
}

// Strings written by this program may carry text from files and the system; a stray invalid byte must
// not turn a reply into an exception.
std::string compact(const json &value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Accepts or rejects the line as one JSON text without building anything from it.
class Validator final : public nlohmann::json_sax<json> {
 public:
  std::string error;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t &) override { return true; }
  bool string(string_t &) override { return true; }
  bool binary(binary_t &) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_object() override { return true; }
  bool end_array() override { return true; }
  bool key(string_t &) override { return true; }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &ex) override {
    error = ex.what();
    return false;
  }
};

// Builds the "params" of a call. The tools look no deeper than the elements of an array argument
// (params, arguments, argument, element), so a container nested below that arrives empty: a line of
// deeply nested arguments must not take memory many times its length.
class ParamsBuilder final : public nlohmann::json_sax<json> {
 public:
  explicit ParamsBuilder(json &root) : root_(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool value) override { return put(value); }
  bool number_integer(number_integer_t value) override { return put(value); }
  bool number_unsigned(number_unsigned_t value) override { return put(value); }
  bool number_float(number_float_t value, const string_t &) override { return put(value); }
  bool string(string_t &value) override { return put(std::move(value)); }
  bool binary(binary_t &value) override { return put(std::move(value)); }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t &name) override {
    if (skipped_depth_ == 0) slot_ = &(*stack_.back())[name];
    return true;
  }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override {
    return false;
  }

 private:
  static constexpr std::size_t kept_depth = 3;

  json *place(json &&value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json &top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  template <typename V>
  bool put(V &&value) {
    if (skipped_depth_ == 0) place(json(std::forward<V>(value)));
    return true;
  }

  bool open(json &&empty) {
    if (skipped_depth_ > 0) {
      ++skipped_depth_;
    } else if (json *placed = place(std::move(empty)); stack_.size() < kept_depth) {
      stack_.push_back(placed);
    } else {
      skipped_depth_ = 1;
    }
    return true;
  }

  bool close() {
    if (skipped_depth_ > 0) {
      --skipped_depth_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  json &root_;
  std::vector<json *> stack_;
  json *slot_ = nullptr;
  std::size_t skipped_depth_ = 0;
};

// A result, or an error object for the reply's "error" member.
struct Outcome {
  json body;
  bool is_error = false;
};

// Handlers get the text of "params", when the request has one; only a call reads it.
using Params = std::optional<std::string_view>;
using Handler = Outcome (*)(Params params);

Outcome initialize(Params) {
  return {json{{"capabilities", {{"tools", json::object()}}},
               {"protocolVersion", protocol_version},
               {"serverInfo", {{"name", server_name}, {"version", server_version}}}}};
}

Outcome tools_list(Params) { return {json{{"tools", tools::list()}}}; }

Outcome tools_call(Params params_text) {
  json params;  // a missing "params" counts as null
  if (params_text) {
    ParamsBuilder builder(params);
    json::sax_parse(*params_text, &builder);
  }
  static const json missing;  // null
  std::string_view name;
  const json *arguments = &missing;
  if (params.is_object()) {
    if (auto it = params.find("name"); it != params.end() && it->is_string())
      name = it->get_ref<const std::string &>();
    if (auto it = params.find("arguments"); it != params.end()) arguments = &*it;
  }
  auto outcome = tools::call(name, *arguments);
  const std::string &text = outcome ? *outcome : outcome.error();
  json result{{"content", json::array({json{{"text", text}, {"type", "text"}}})}};
  if (!outcome) result["isError"] = true;
  return {std::move(result)};
}

constexpr std::array<std::pair<std::string_view, Handler>, 3> methods{{
    {"initialize", &initialize},
    {"tools/list", &tools_list},
    {"tools/call", &tools_call},
}};

Outcome dispatch(std::string_view method, Params params) {
  const auto *entry =
      std::find_if(methods.begin(), methods.end(), [&](const auto &m) { return m.first == method; });
  if (entry != methods.end()) return entry->second(params);
  return {json{{"code", method_not_found}, {"message", "Method not found: " + std::string(method)}}, true};
}

}  // namespace

std::optional<std::string> handle_line(std::string_view line, std::ostream &err) {
  // Only a line that starts with a non-ASCII character can be blank beyond ASCII white space; the others
  // need no trimmed copy, which for a long line would cost its length again.
  const auto first = line.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string_view::npos) return std::nullopt;
  if (static_cast<unsigned char>(line[first]) >= 0x80 && quenlark_core::trim_unicode_whitespace(line).empty())
    return std::nullopt;

  // The JSON reader takes a NUL byte for the end of its input and would accept what comes before it.
  if (const auto nul = line.find('\0'); nul != std::string_view::npos) {
    diagnostic(err, "JSON parse error: syntax error at column " + std::to_string(nul + 1) + ": NUL byte");
    return std::nullopt;
  }
  Validator validator;
  bool valid = false;
  try {
    valid = json::sax_parse(line, &validator, json::input_format_t::json, true, false);
  } catch (const std::exception &e) {
    validator.error = e.what();
  }
  if (!valid) {
    diagnostic(err, "JSON parse error: " + validator.error);
    return std::nullopt;
  }

  const json_text::Request request = json_text::read_request(line);
  const std::string method =
      request.method && request.method->front() == '"' ? json_text::decode_string(*request.method) : "";
  if (!request.id) {
    diagnostic(err, "notification: " + method);
    return std::nullopt;
  }

  const Outcome outcome = dispatch(method, request.params);
  const std::string body = compact(outcome.body);
  // Written by hand to splice in the id as the client spelled it; the members stay in byte order. The
  // compact id is never longer than its text, and the caller appends a line feed.
  std::string reply;
  reply.reserve(request.id->size() + body.size() + 40);
  reply.append(outcome.is_error ? "{\"error\":" + body + ",\"id\":" : "{\"id\":");
  json_text::append_compact(reply, *request.id);
  reply.append(outcome.is_error ? ",\"jsonrpc\":\"2.0\"}" : ",\"jsonrpc\":\"2.0\",\"result\":" + body + "}");
  return reply;
}

int run(std::istream &in, std::ostream &out, std::ostream &err) {
  diagnostic(err, "quenlark-mcp started");
  in.exceptions(std::ios::badbit);
  std::string line;
  for (;;) {
    try {
      if (!std::getline(in, line)) break;
    } catch (const std::exception &e) {
      diagnostic(err, std::string("stdin read error: ") + e.what());
      break;
    }
    if (!in.eof() && !line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) {
      diagnostic(err, "stdin read error: stream did not contain valid UTF-8");
      break;
    }

    auto reply = handle_line(line, err);
    if (!reply) continue;
    reply->push_back('\n');
    if (!out.write(reply->data(), static_cast<std::streamsize>(reply->size()))) break;
    // A failed flush loses nothing that was not already handed over; the next write will tell.
    out.flush();
    out.clear();
  }
  diagnostic(err, "quenlark-mcp exiting");
  return 0;
}

}  // namespace quenlark_mcp
