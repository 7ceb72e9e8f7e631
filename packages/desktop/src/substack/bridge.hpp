#pragma once
// The web-view request bridge: every Substack API call (except the direct session check) runs as a fetch()
// inside an off-screen window on the Substack sign-in page, so it carries the user's web session from the
// shared cookie store. The page hands its answer back in the address fragment ("#OK:" / "#ERR:",
// percent-encoded), which the bridge polls every 500 ms.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace substack {

inline constexpr std::string_view POSTER_LABEL = "poster";
inline constexpr std::string_view STATS_LABEL = "stats-fetcher";
inline constexpr std::string_view TIMEOUT_ERROR = "Request timed out — no response from webview";
// The page never came within the budget, so the request was never sent: a plain failure, unlike a time-out
// after the request went out, whose outcome is unknown.
inline constexpr std::string_view PAGE_NOT_LOADED_ERROR = "Request not sent — the Substack page did not load";

using TextResult = std::expected<std::string, std::string>;

// ---- the fragment protocol ----

// %XX sequences become bytes (a "%" without two hex digits stays as it is, "+" stays "+"); bytes that do not
// form UTF-8 give the empty text.
std::string percent_decode(std::string_view text);

struct FragmentAnswer {
  bool ok = false;   // "OK:" (success) or "ERR:" (failure)
  std::string text;  // the decoded rest after the prefix
};
// Reads an answer from a window's address: none while the fragment is missing, shorter than three
// characters, exactly three characters other than "OK:", or anything but "OK:" / "ERR:".
std::optional<FragmentAnswer> read_fragment_answer(std::string_view address);
// The text after the first "#", if any.
std::optional<std::string_view> fragment_of(std::string_view address);

// ---- request checks and script ----

bool is_valid_method(std::string_view method);
// At least 5 bytes, beginning "/api/", and no quote or backslash.
bool is_valid_endpoint(std::string_view path);
// `text` as a JavaScript string literal (JSON string syntax), so page scripts never splice outside text raw.
std::string js_string_literal(std::string_view text);
// The request script for a checked method and path; `body` is one JSON text, which the page parses and
// re-serialises (keys keep the order of the text).
std::string build_request_script(std::string_view method, std::string_view path,
                                 const std::optional<std::string> &body);

// The end of every request script: a thrown error becomes "#ERR:0:" and its message.
inline constexpr std::string_view PAGE_SCRIPT_TAIL =
    " catch (e) {\n"
    "        window.location.hash = '#ERR:0:' + encodeURIComponent(e.message);\n"
    "    }\n"
    "})();\n";

// ---- the windows the requests run in ----

// The local time of `clock` as "%H:%M:%S".
std::string local_hms(shell::Clock &clock);

// One request's page window on the sign-in page, from opening to closing. Creating it waits for the label's
// turn (held until destruction, so across the final close and its settle wait), then closes any window the
// label still has (waiting 500 ms when there was one). Nothing is closed on destruction: a request that gives
// up early leaves its window to the next one of the label.
class PageWindow {
 public:
  PageWindow(shell::App &app, std::string label);

  // Builds the window and gives the page 5 s to load. Off-screen: visible, unfocused and moved out of
  // sight; otherwise hidden. The error is the shell's own text; callers say which window failed.
  shell::Status open(const std::string &title, double width, double height, bool offscreen = true);
  // Waits, asking every 500 ms at most `polls` times, until the page is there and a script runs at once;
  // false when it never came. Answers are timed from here, never from a script still held for the page.
  bool wait_for_page(std::uint32_t polls);
  shell::Status evaluate(std::string_view script);
  // Reads the window's address every 500 ms, at most `polls` times, until `read` says it is done; false
  // when the polls ran out. Failed reads are skipped.
  bool poll(std::uint32_t polls, const std::function<bool(std::string_view address)> &read);
  // The same, until the address holds an "#OK:" / "#ERR:" answer.
  std::optional<FragmentAnswer> poll_for_answer(std::uint32_t polls);
  // Closes the window (a failure is ignored), then waits `settle` for the engine to release it.
  void close(std::chrono::milliseconds settle = std::chrono::milliseconds{0});

  const std::string &label() const { return label_; }

 private:
  shell::App &app_;
  std::string label_;
  std::unique_lock<std::timed_mutex> turn_;
};

// ---- the bridge ----

TextResult webview_request_named(shell::App &app, std::string_view label, std::string_view method,
                                 std::string_view path, const std::optional<std::string> &body,
                                 std::uint32_t budget);
TextResult webview_request(shell::App &app, std::string_view method, std::string_view path,
                           const std::optional<std::string> &body, std::uint32_t budget);
TextResult webview_fetch_with_timeout(shell::App &app, std::string_view path,
                                      const std::optional<std::string> &body, std::uint32_t budget);
TextResult webview_fetch(shell::App &app, std::string_view path, const std::optional<std::string> &body);

}  // namespace substack
