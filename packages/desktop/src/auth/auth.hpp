#pragma once
// The Substack session: the in-memory session state, the session cookie file, the direct session check,
// the session start-up task, and the login window with its watcher that captures a new cookie. Login
// changes reach the pages through the event "auth-changed" (payload true or false).
//
// Diagnostics go to standard error as "[auth] " lines. The cookie value is a secret: no line carries it,
// and the cookie file is readable by its owner only.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/https_client.hpp"

namespace auth {

// The value of Substack's session cookie `substack.sid`, or none when the program holds no session.
// The mutex is held only to copy or replace the value, never across a wait, a request, a write or an event.
class AuthState {
 public:
  // A copy of the value, or "Lock error: " with the lock's failure.
  std::expected<std::optional<std::string>, std::string> get() const;
  std::expected<void, std::string> set(std::optional<std::string> value);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

// The record of cookie.json.
struct PersistedCookie {
  std::string substack_sid;
};

// "{\n  \"substack_sid\": <value as a JSON string>\n}", no line break at the end.
std::string render_persisted_cookie(const PersistedCookie &cookie);
// One JSON object in which "substack_sid" occurs once, with a string value; other keys are ignored.
std::optional<PersistedCookie> parse_persisted_cookie(std::string_view text);

// $HOME/.veltmarsh/cookie.json.
std::filesystem::path cookie_path();
std::optional<std::string> load_persisted_cookie();
// Writes the file with the permission bits 0600 from its creation on. Errors: "Failed to create dir: " or
// "Failed to write cookie: " with the system's message.
std::expected<void, std::string> persist_cookie(std::string_view value);

// {"Cookie": "substack.sid=<value>"}, or no header at all when the text would hold a control character
// other than tab.
https::Headers auth_headers(std::string_view value);

// The direct session check: GET /api/v1/activity/unread on the Substack origin with the session header.
// True exactly for a 2xx answer; a transport failure is false. Blocks while the request runs.
bool verify_auth(shell::App &app, std::string_view value);

// Takes a new login: sets the session state (when registered), writes the file (failures ignored) and
// emits "auth-changed" true. Never fails.
void store_cookie(shell::App &app, std::string_view value);

std::expected<void, std::string> set_cookie(std::string value, AuthState &state, shell::App &app);
std::expected<std::optional<std::string>, std::string> get_cookie(const AuthState &state);
// False without a value, else the direct check's answer.
std::expected<bool, std::string> check_auth(const AuthState &state, shell::App &app);

// The command bodies: the same with the application's registered session state, and the error
// "Auth state not available" when none is registered.
std::expected<void, std::string> set_cookie(shell::App &app, std::string value);
std::expected<std::optional<std::string>, std::string> get_cookie(shell::App &app);
std::expected<bool, std::string> check_auth(shell::App &app);

// The session start-up task, once per start: the stored cookie, the direct check, then the web-session
// probe; emits "auth-changed" exactly once.
void init_auth(shell::App &app);

// ---- login window and watcher ----

inline constexpr std::string_view LOGIN_LABEL = "login";

// The visible, resizable window `login` on the Substack sign-in page.
shell::WindowOptions login_window();

// Brings an open login window forward; else builds one and starts its watcher, detached. Error: "Failed to
// create login window: " with the shell's error.
std::expected<void, std::string> show_login_window(shell::App &app);

// The watcher of one login window: waits until the user has left the sign-in pages, takes the session
// cookie from the window's web view, or, when the page confirms a session whose cookie cannot be read,
// shows the manual cookie page and takes the value the user pastes. Ends when the window is gone or once a
// cookie is stored; has no time limit.
void run_login_watcher(shell::App &app);

// The in-page session check: sets the fragment "#AUTH_OK" when the session answers.
std::string login_check_script();
// Replaces the page's body with the manual cookie page; its button sets "#COOKIE:" and the encoded value.
std::string manual_cookie_page_script(std::string_view host);
// The value handed over in an address holding "#COOKIE:": the rest of the address, percent-decoded (a plus
// sign stays a plus sign). None without the marker, for an empty text or for bytes that are not UTF-8.
std::optional<std::string> cookie_from_address(std::string_view address);

}  // namespace auth
