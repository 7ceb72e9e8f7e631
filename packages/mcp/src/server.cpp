#include "server.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <utility>
#include <vector>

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

// The id is the one piece of client input that is written back, and it may be nested arbitrarily deep;
// the library's serializer recurses, so containers are walked with an explicit stack instead.
std::string compact_id(const json &id) {
  std::string text;
  std::vector<std::pair<const json *, json::const_iterator>> stack;
  const auto open = [&](const json &value) {
    if (!value.is_structured()) {
      text += compact(value);
      return;
    }
    text += value.is_object() ? '{' : '[';
    stack.emplace_back(&value, value.cbegin());
  };
  open(id);
  while (!stack.empty()) {
    auto &[container, it] = stack.back();
    if (it == container->cend()) {
      text += container->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (it != container->cbegin()) text += ',';
    if (container->is_object()) text += compact(json(it.key())) + ':';
    const json &child = *it;
    ++it;
    open(child);  // may grow the stack: container and it are not used again in this round
  }
  return text;
}

// Builds the document like nlohmann's own parser does, and keeps the source text of a floating-point
// "id" of the top-level object: an integer too large for 64 bits is read as a double, and the client
// must get back exactly the digits it sent.
class RequestBuilder final : public nlohmann::json_sax<json> {
 public:
  explicit RequestBuilder(json &root) : root_(root) {}

  std::optional<std::string> raw_id;
  std::string error;

  bool null() override { return put(nullptr); }
  bool boolean(bool value) override { return put(value); }
  bool number_integer(number_integer_t value) override { return put(value); }
  bool number_unsigned(number_unsigned_t value) override { return put(value); }
  bool number_float(number_float_t value, const string_t &text) override {
    const bool is_id = id_is_next();
    if (is_id) raw_id = text;
    return put(value, is_id);
  }
  bool string(string_t &value) override { return put(std::move(value)); }
  bool binary(binary_t &value) override { return put(std::move(value)); }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t &name) override {
    slot_ = &(*stack_.back())[name];
    id_next_ = stack_.size() == 1 && name == "id";
    if (id_next_) raw_id.reset();
    return true;
  }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &ex) override {
    error = ex.what();
    return false;
  }

 private:
  bool id_is_next() const { return id_next_ && stack_.size() == 1; }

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
  bool put(V &&value, bool keep_raw = false) {
    if (!keep_raw && id_is_next()) raw_id.reset();
    id_next_ = false;
    place(json(std::forward<V>(value)));
    return true;
  }

  bool open(json &&empty) {
    if (id_is_next()) raw_id.reset();
    id_next_ = false;
    stack_.push_back(place(std::move(empty)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  json &root_;
  std::vector<json *> stack_;
  json *slot_ = nullptr;
  bool id_next_ = false;
};

// A result, or an error object for the reply's "error" member.
struct Outcome {
  json body;
  bool is_error = false;
};

using Handler = Outcome (*)(const json &params);

Outcome initialize(const json &) {
  return {json{{"capabilities", {{"tools", json::object()}}},
               {"protocolVersion", protocol_version},
               {"serverInfo", {{"name", server_name}, {"version", server_version}}}}};
}

Outcome tools_list(const json &) { return {json{{"tools", tools::list()}}}; }

Outcome tools_call(const json &params) {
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

Outcome dispatch(std::string_view method, const json &params) {
  const auto *entry =
      std::find_if(methods.begin(), methods.end(), [&](const auto &m) { return m.first == method; });
  if (entry != methods.end()) return entry->second(params);
  return {json{{"code", method_not_found}, {"message", "Method not found: " + std::string(method)}}, true};
}

}  // namespace

std::optional<std::string> handle_line(std::string_view line, std::ostream &err) {
  if (quenlark_core::trim_unicode_whitespace(line).empty()) return std::nullopt;

  json request;
  RequestBuilder builder(request);
  bool parsed = false;
  try {
    parsed = json::sax_parse(line, &builder, json::input_format_t::json, true, false);
  } catch (const std::exception &e) {
    builder.error = e.what();
  }
  if (!parsed) {
    diagnostic(err, "JSON parse error: " + builder.error);
    return std::nullopt;
  }

  std::string_view method;
  const json *id = nullptr;
  static const json missing;  // null
  const json *params = &missing;
  if (request.is_object()) {
    if (auto it = request.find("method"); it != request.end() && it->is_string())
      method = it->get_ref<const std::string &>();
    if (auto it = request.find("id"); it != request.end()) id = &*it;
    if (auto it = request.find("params"); it != request.end()) params = &*it;
  }
  if (id == nullptr) {
    diagnostic(err, "notification: " + std::string(method));
    return std::nullopt;
  }

  const Outcome outcome = dispatch(method, *params);
  const std::string id_text = builder.raw_id ? *builder.raw_id : compact_id(*id);
  // Written by hand only to splice in the id's source text; the members stay in byte order.
  if (outcome.is_error)
    return "{\"error\":" + compact(outcome.body) + ",\"id\":" + id_text + ",\"jsonrpc\":\"2.0\"}";
  return "{\"id\":" + id_text + ",\"jsonrpc\":\"2.0\",\"result\":" + compact(outcome.body) + "}";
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
