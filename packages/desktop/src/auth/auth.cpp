#include "auth/auth.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <system_error>

#include "quenlark_core/store.hpp"
#include "substack/origin.hpp"
#include "substack/probe.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace auth {

namespace fs = std::filesystem;

namespace {

constexpr const char *STATE_MISSING = "Auth state not available";
constexpr mode_t OWNER_ONLY = 0600;
// The file holds one cookie value; anything larger is not a file this program wrote.
constexpr std::size_t COOKIE_FILE_MAX_BYTES = std::size_t{64} << 10;

void emit_auth_changed(shell::App &app, bool logged_in) {
  (void)app.shell.emit_event("auth-changed", logged_in ? "true" : "false");
}

}  // namespace

// ---- session state ----

std::expected<std::optional<std::string>, std::string> AuthState::get() const {
  try {
    std::lock_guard lock(mutex_);
    return value_;
  } catch (const std::system_error &e) {
    return std::unexpected(std::string("Lock error: ") + e.what());
  }
}

std::expected<void, std::string> AuthState::set(std::optional<std::string> value) {
  try {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    return {};
  } catch (const std::system_error &e) {
    return std::unexpected(std::string("Lock error: ") + e.what());
  }
}

// ---- cookie file ----

std::string render_persisted_cookie(const PersistedCookie &cookie) {
  // Replacing stray bytes keeps a value that is not UTF-8 from throwing; the pages and the web view only
  // ever hand over UTF-8.
  const std::string value =
      nlohmann::json(cookie.substack_sid).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "{\n  \"substack_sid\": " + value + "\n}";
}

std::optional<PersistedCookie> parse_persisted_cookie(std::string_view text) {
  // A key given twice would silently keep its last value; such a file counts as malformed.
  support::DuplicateKeys watch([](const support::DuplicateKeys::Path &path) { return path.empty(); });
  const nlohmann::json parsed = nlohmann::json::parse(text, std::ref(watch), false);
  if (parsed.is_discarded() || !parsed.is_object() ||
      std::ranges::find(watch.duplicates(), "substack_sid") != watch.duplicates().end()) {
    return std::nullopt;
  }
  const auto it = parsed.find("substack_sid");
  if (it == parsed.end() || !it->is_string()) return std::nullopt;
  return PersistedCookie{it->get<std::string>()};
}

fs::path cookie_path() { return quenlark_core::base_dir() / "cookie.json"; }

std::optional<std::string> load_persisted_cookie() {
  // A missing, unreadable or non-UTF-8 file all mean: no stored cookie.
  const auto text = quenlark_core::read_text_file(cookie_path(), COOKIE_FILE_MAX_BYTES);
  if (!text) return std::nullopt;
  auto cookie = parse_persisted_cookie(*text);
  if (!cookie) return std::nullopt;
  return std::move(cookie->substack_sid);
}

std::expected<void, std::string> persist_cookie(std::string_view value) {
  const fs::path path = cookie_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("Failed to create dir: " + ec.message());

  // The new value must never sit in a file others can read, not even for a moment: a file left wider by an
  // earlier version is narrowed before the write (the replacement inherits its bits), a new one is created
  // with 0600.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != OWNER_ONLY) {
    (void)::chmod(path.c_str(), OWNER_ONLY);
  }
  if (auto written =
          quenlark_core::write_file_atomic(path, render_persisted_cookie({std::string(value)}), OWNER_ONLY);
      !written) {
    return std::unexpected("Failed to write cookie: " + written.error());
  }
  // Also for a umask that narrowed the creation mode further: the file ends as exactly 0600.
  (void)::chmod(path.c_str(), OWNER_ONLY);
  return {};
}

// ---- session header and direct check ----

https::Headers auth_headers(std::string_view value) {
  std::string header = "substack.sid=";
  header.append(value);
  for (const char c : header) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte <= 0x08) || (byte >= 0x0A && byte <= 0x1F) || byte == 0x7F) return {};
  }
  return {{"Cookie", std::move(header)}};
}

bool verify_auth(shell::App &app, std::string_view value) {
  if (app.https == nullptr) return false;
  const auto status = app.https->get(substack::web_url("/api/v1/activity/unread"), auth_headers(value));
  return status && *status >= 200 && *status <= 299;
}

// ---- storing a new value ----

void store_cookie(shell::App &app, std::string_view value) {
  if (app.auth_state != nullptr) (void)app.auth_state->set(std::string(value));
  (void)persist_cookie(value);
  emit_auth_changed(app, true);
}

std::expected<void, std::string> set_cookie(std::string value, AuthState &state, shell::App &app) {
  const std::string to_write = value;
  if (auto stored = state.set(std::move(value)); !stored) return stored;
  if (auto written = persist_cookie(to_write); !written) return written;
  emit_auth_changed(app, true);
  return {};
}

std::expected<std::optional<std::string>, std::string> get_cookie(const AuthState &state) {
  return state.get();
}

std::expected<bool, std::string> check_auth(const AuthState &state, shell::App &app) {
  const auto value = state.get();
  if (!value) return std::unexpected(value.error());
  if (!*value) return false;
  return verify_auth(app, **value);
}

std::expected<void, std::string> set_cookie(shell::App &app, std::string value) {
  if (app.auth_state == nullptr) return std::unexpected(std::string(STATE_MISSING));
  return set_cookie(std::move(value), *app.auth_state, app);
}

std::expected<std::optional<std::string>, std::string> get_cookie(shell::App &app) {
  if (app.auth_state == nullptr) return std::unexpected(std::string(STATE_MISSING));
  return get_cookie(*app.auth_state);
}

std::expected<bool, std::string> check_auth(shell::App &app) {
  if (app.auth_state == nullptr) return std::unexpected(std::string(STATE_MISSING));
  return check_auth(*app.auth_state, app);
}

// ---- start-up ----

void init_auth(shell::App &app) {
  const auto value = load_persisted_cookie();
  if (!value) {
    support::log_line("[auth] No persisted cookie found");
    emit_auth_changed(app, false);
    return;
  }
  if (!verify_auth(app, *value)) {
    support::log_line("[auth] Persisted cookie is invalid — need re-login");
    emit_auth_changed(app, false);
    return;
  }
  if (app.auth_state != nullptr) (void)app.auth_state->set(*value);

  // The stored value can be good while the web views hold no session (their profile was cleared); the
  // scheduler keeps the value either way, but the pages are told to ask for a new login.
  if (substack::check_webview_auth(app)) {
    emit_auth_changed(app, true);
    support::log_line("[auth] Cookie + webview session valid");
  } else {
    support::log_line("[auth] Cookie valid but webview session missing — need re-login");
    emit_auth_changed(app, false);
  }
}

}  // namespace auth
