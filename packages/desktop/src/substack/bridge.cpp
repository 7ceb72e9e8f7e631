/*
 * Runs one HTTP request as a script inside a web page and reads the answer back from that page's
 * address. A request is checked, waits for its window label, opens the page, waits until scripts
 * run, evaluates the generated fetch and polls the fragment until an answer or the end of the
 * budget. PageWindow carries the state between these steps and holds the label's turn, so two
 * requests on one label never overlap. The order matters: an answer is awaited only after the page
 * was ready and took the script.
 */
#include "substack/bridge.hpp"

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "substack/origin.hpp"
#include "support/file.hpp"
#include "support/log.hpp"

namespace substack {

using namespace std::chrono_literals;

namespace {

// The value -1 marks a character that is no hex digit, which lets percent_decode test both digits
// before it consumes them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" has i + 2 = 2 below size 3 and gives 4 * 16 + 1
    // = 65, "A", while a trailing "%4" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  // The check covers the whole result, because one character may span several escapes. A fragment
  // "OK:%FF" therefore still reads as a success, with empty text.
  if (!support::is_valid_utf8(out)) return {};
  return out;
}

// The result is a view into `address` and lives no longer than it. An address ending in "#" gives
// an empty fragment, which differs from none.
std::optional<std::string_view> fragment_of(std::string_view address) {
  const auto hash = address.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  return address.substr(hash + 1);
}

std::optional<FragmentAnswer> read_fragment_answer(std::string_view address) {
  const auto fragment = fragment_of(address);
  if (!fragment || fragment->size() < 3) return std::nullopt;
  // "OK:" alone is a complete answer, a success with an empty response body.
  if (fragment->starts_with("OK:")) return FragmentAnswer{true, percent_decode(fragment->substr(3))};
  if (fragment->size() == 3) return std::nullopt;
  // The status stays in the text: "ERR:404:Not%20found" gives "404:Not found".
  if (fragment->starts_with("ERR:")) return FragmentAnswer{false, percent_decode(fragment->substr(4))};
  return std::nullopt;
}

bool is_valid_method(std::string_view method) {
  return method == "GET" || method == "POST" || method == "PATCH" || method == "DELETE";
}

bool is_valid_endpoint(std::string_view path) {
  return path.size() >= 5 && path.starts_with("/api/") &&
         path.find_first_of("'\"\\") == std::string_view::npos;
}

// The replace handler keeps the dump from throwing on bytes that are not UTF-8; they come out as
// the replacement character.
std::string js_string_literal(std::string_view text) {
  // ASCII only, so no line or paragraph separator and no invalid byte ever reaches the script source.
  return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string build_request_script(std::string_view method, std::string_view path,
                                 const std::optional<std::string> &body) {
  const std::string indent(20, ' ');
  // The method goes between the quotes as it is, so callers must have passed it through
  // is_valid_method first.
  std::string options = "method: '" + std::string(method) + "',\n" + indent + "credentials: 'include',";
  if (body) {
    // The body reaches the page as a string and is parsed there: the note's text can never become code.
    options += "\n" + indent + "headers: { 'Content-Type': 'application/json' },\n" + indent +
               "body: JSON.stringify(JSON.parse(" + js_string_literal(*body) + ")),";
  }
  // The script is an async function that ends after evaluation has returned, so its result can't
  // be a return value: it sets the fragment, which poll_for_answer picks up. Both parts are
  // percent-encoded there, and an error body is cut to 500 characters first.
  return "(async () => {\n"
         "    try {\n"
         "        const resp = await fetch(" +
         js_string_literal(path) + ", {\n" + indent + options +
         "\n"
         "        });\n"
         "        const text = await resp.text();\n"
         "        if (resp.ok) {\n"
         "            window.location.hash = '#OK:' + encodeURIComponent(text);\n"
         "        } else {\n"
         "            window.location.hash = '#ERR:' + resp.status + ':' + "
         "encodeURIComponent(text.substring(0, 500));\n"
         "        }\n"
         "    }" +
         std::string(PAGE_SCRIPT_TAIL);
}

std::string local_hms(shell::Clock &clock) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "00:00:00";
  char buf[16];
  if (std::strftime(buf, sizeof buf, "%H:%M:%S", &tm) == 0) return "00:00:00";
  return buf;
}

// turn_ is initialised from label_ and app_, so it must stay declared after them. The turn is
// taken before the body looks for an old window; otherwise it could close one that another request
// is still using.
PageWindow::PageWindow(shell::App &app, std::string label)
    : app_(app), label_(std::move(label)), turn_(app_.window_labels.hold(label_, app_.clock)) {
  if (app_.shell.window_exists(label_)) {
    (void)app_.shell.close(label_);
    app_.clock.sleep_for(500ms);
  }
}

shell::Status PageWindow::open(const std::string &title, double width, double height, bool offscreen) {
  shell::WindowOptions options;
  options.label = label_;
  options.content = shell::WindowContent::url(web_url("/sign-in"));
  options.title = title;
  options.width = width;
  options.height = height;
  options.visible = offscreen;
  if (offscreen) options.focused = false;
  if (auto built = app_.shell.build_window(options); !built) return built;
  if (offscreen) (void)app_.shell.move_physical(label_, {10000, 10000});
  app_.clock.sleep_for(5s);
  return {};
}

bool PageWindow::wait_for_page(std::uint32_t polls) {
  const auto ready = [&] {
    const auto answer = app_.shell.page_ready(label_);
    return answer && *answer;
  };
  // Asked once before any wait, so even zero polls checks the page. A failed query counts as not
  // ready.
  if (ready()) return true;
  for (std::uint32_t i = 0; i < polls; ++i) {
    app_.clock.sleep_for(500ms);
    if (ready()) return true;
  }
  return false;
}

shell::Status PageWindow::evaluate(std::string_view script) {
  return app_.shell.evaluate_script(label_, script);
}

bool PageWindow::poll(std::uint32_t polls, const std::function<bool(std::string_view address)> &read) {
  for (std::uint32_t i = 0; i < polls; ++i) {
    // The wait comes before the read, so zero polls reads nothing. With 60 polls the last read
    // comes after about 30 s.
    app_.clock.sleep_for(500ms);
    const auto url = app_.shell.current_url(label_);
    // `read` gets a view of the local `url` and must copy what it wants to keep.
    if (url && read(*url)) return true;
  }
  return false;
}

std::optional<FragmentAnswer> PageWindow::poll_for_answer(std::uint32_t polls) {
  std::optional<FragmentAnswer> answer;
  // The result of poll is not needed: `answer` stays empty exactly when the polls ran out.
  poll(polls, [&](std::string_view address) {
    answer = read_fragment_answer(address);
    return answer.has_value();
  });
  return answer;
}

void PageWindow::close(std::chrono::milliseconds settle) {
  (void)app_.shell.close(label_);
  if (settle.count() > 0) app_.clock.sleep_for(settle);
}

TextResult webview_request_named(shell::App &app, std::string_view label, std::string_view method,
                                 std::string_view path, const std::optional<std::string> &body,
                                 std::uint32_t budget) {
  // Both checks come before the window, so a refused request neither waits for the label nor opens
  // a page.
  if (!is_valid_method(method)) return std::unexpected("Invalid HTTP method: " + std::string(method));
  if (!is_valid_endpoint(path)) return std::unexpected("Invalid endpoint: " + std::string(path));
  const std::string name(label);
  support::log_line("[webview " + name + "] " + local_hms(app.clock) + " " + std::string(method) + " — " +
                    std::string(path));

  // Blocks until the label is free and keeps it until this function returns, on every path below.
  PageWindow window(app, name);
  if (auto opened = window.open(name, 400, 300); !opened) {
    return std::unexpected("Failed to create poster webview: " + opened.error());
  }
  // The budget applies to this wait and again to the answer. With 60 polls the two can take about
  // 30 s each, on top of the fixed 5 s in open.
  if (!window.wait_for_page(budget)) {
    support::log_line("[webview " + name + "] closed — " + local_hms(app.clock));
    window.close(1500ms);
    return std::unexpected(std::string(PAGE_NOT_LOADED_ERROR));
  }
  if (auto evaluated = window.evaluate(build_request_script(method, path, body)); !evaluated) {
    window.close();
    return std::unexpected("Webview eval failed: " + evaluated.error());
  }

  auto answer = window.poll_for_answer(budget);

  support::log_line("[webview " + name + "] closed — " + local_hms(app.clock));
  // Closed before the answer is judged, so success, API error and time-out all release the window
  // alike. The settle wait still falls within the label's turn.
  window.close(1500ms);

  if (!answer) return std::unexpected(std::string(TIMEOUT_ERROR));
  // The text begins with the status, as in "API error: 404:Not found"; a status of 0 means that
  // the script caught an exception and got no usable response.
  if (!answer->ok) return std::unexpected("API error: " + answer->text);
  return std::move(answer->text);
}

TextResult webview_request(shell::App &app, std::string_view method, std::string_view path,
                           const std::optional<std::string> &body, std::uint32_t budget) {
  return webview_request_named(app, POSTER_LABEL, method, path, body, budget);
}

TextResult webview_fetch_with_timeout(shell::App &app, std::string_view path,
                                      const std::optional<std::string> &body, std::uint32_t budget) {
  return webview_request(app, "POST", path, body, budget);
}

// Sixty polls allow about 30 s for the page and as much again for the answer.
TextResult webview_fetch(shell::App &app, std::string_view path, const std::optional<std::string> &body) {
  return webview_fetch_with_timeout(app, path, body, 60);
}

}  // namespace substack
