#pragma once
// The web-view request bridge: every Substack API call (except the direct session check) runs as a fetch()
// inside an off-screen window on the Substack sign-in page, so it carries the user's web session from the
// shared cookie store. The page hands its answer back in the address fragment ("#OK:" / "#ERR:",
// percent-encoded), which the bridge polls every 500 ms.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace substack {

inline constexpr std::string_view POSTER_LABEL = "poster";
inline constexpr std::string_view STATS_LABEL = "stats-fetcher";
inline constexpr std::string_view TIMEOUT_ERROR = "Request timed out — no response from webview";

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

// ---- shared helpers of the off-screen windows ----

// A whole line on standard error.
void log_line(const std::string &line);

// The local time of `clock` as "%H:%M:%S".
std::string local_hms(shell::Clock &clock);

// Which request owns the window of a label. A label names one window at a time, but a later request closes
// an earlier one's window and builds its own under the same label; the earlier one must then neither read
// the later one's answer nor close its window.
class WindowClaim {
 public:
  WindowClaim() = default;
  explicit WindowClaim(std::string label);
  // Still the newest claim on the label.
  bool current() const;
  // Closes the label's window only while this claim is current; a failure is ignored.
  void close_window(shell::Shell &shell) const;
  // The window's address, or an error when the window is gone or belongs to a later request.
  std::expected<std::string, std::string> current_url(shell::Shell &shell) const;

 private:
  std::string label_;
  std::uint64_t token_ = 0;
};

// Closes any window of the label (failure ignored) and, if one existed, waits 500 ms.
void close_existing(shell::App &app, std::string_view label);

// Builds the visible, unfocused window `label` on the sign-in page, moves it off-screen and gives the page
// 5 s to load. The error is the shell's own text; callers say which window failed.
shell::Status open_offscreen_window(shell::App &app, const std::string &label, const std::string &title,
                                    double width, double height);

// Reads the claimed window's address every 500 ms, at most `polls` times, until it holds an answer.
std::optional<FragmentAnswer> poll_for_answer(shell::App &app, const WindowClaim &claim, std::uint32_t polls);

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
