#pragma once
// A stand-in for the Substack page inside the fake shell's off-screen windows: it reads the request out of
// the bridge's script (method, path, body), lets the test answer it, and writes the answer into the address
// fragment the way the real script does.

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "testing/fake_shell.hpp"

namespace fake_page {

// JavaScript's encodeURIComponent for UTF-8 text.
inline std::string encode_uri_component(const std::string &text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) ||
        std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The JSON string literal that starts at the first '"' at or after `from`, decoded; none if there is none.
inline std::optional<std::string> literal_at(const std::string &script, std::size_t from) {
  const auto open = script.find('"', from);
  if (open == std::string::npos) return std::nullopt;
  std::size_t i = open + 1;
  while (i < script.size() && script[i] != '"') i += script[i] == '\\' ? 2 : 1;
  if (i >= script.size()) return std::nullopt;
  return nlohmann::json::parse(script.substr(open, i - open + 1)).get<std::string>();
}

// The literal right after `marker` (e.g. "fetch(").
inline std::optional<std::string> literal_after(const std::string &script, const std::string &marker) {
  const auto at = script.find(marker);
  if (at == std::string::npos) return std::nullopt;
  return literal_at(script, at + marker.size());
}

struct Request {
  std::string method;
  std::string path;
  std::optional<std::string> body;
};

inline std::optional<Request> parse_request_script(const std::string &script) {
  const auto m = script.find("method: '");
  if (m == std::string::npos) return std::nullopt;
  Request r;
  r.method = script.substr(m + 9, script.find('\'', m + 9) - (m + 9));
  auto path = literal_after(script, "fetch(");
  if (!path) return std::nullopt;
  r.path = *path;
  r.body = literal_after(script, "JSON.parse(");
  return r;
}

struct Response {
  int status = 200;
  std::string text;
};

// The fragment the real request script leaves for a response (ASCII texts: the 500-unit cut is bytes here).
inline std::string fragment_for(const Response &r) {
  if (r.status >= 200 && r.status <= 299) return "OK:" + encode_uri_component(r.text);
  return "ERR:" + std::to_string(r.status) + ":" + encode_uri_component(r.text.substr(0, 500));
}

// Serves request scripts evaluated in the window `label`; records every request.
class Server {
 public:
  using Handler = std::function<std::optional<Response>(const Request &)>;

  Server(shell::FakeShell &shell, const std::string &label, Handler handler) : handler_(std::move(handler)) {
    shell.set_page_handler(label, [this](const std::string &script) -> std::optional<std::string> {
      auto request = parse_request_script(script);
      if (!request) return std::nullopt;
      requests.push_back(*request);
      auto response = handler_(*request);
      if (!response) return std::nullopt;
      return fragment_for(*response);
    });
  }

  std::vector<Request> requests;

 private:
  Handler handler_;
};

}  // namespace fake_page
