// The login window and its watcher.

#include <chrono>
#include <nlohmann/json.hpp>

#include "auth/auth.hpp"
#include "substack/bridge.hpp"
#include "substack/origin.hpp"
#include "support/log.hpp"

namespace auth {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view SESSION_COOKIE = "substack.sid";
// Must match the fragment that the Save handler in manual_cookie_page_script writes; the handler
// repeats it as a literal.
constexpr std::string_view COOKIE_MARKER = "#COOKIE:";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Looks anywhere in the address, query included, so /sign-in?next=/home still counts as signing in
// and the watcher keeps waiting.
bool on_sign_in_page(std::string_view address) {
  return contains(address, "sign-in") || contains(address, "account/login");
}

// Ends either phase. The value is stored before the window goes, and a failed close is ignored.
void take_cookie(shell::App &app, std::string_view value) {
  store_cookie(app, value);
  (void)app.shell.close(LOGIN_LABEL);
}

// Phase 1. True when the page confirmed a session whose cookie could not be read (on to manual entry),
// false when the watcher is done.
bool wait_for_login(shell::App &app) {
  shell::Shell &shell = app.shell;
  for (;;) {
    // Sleeping first puts the pause on every path that continues, so no pass spins. A pass that
    // gets as far as the script check takes about three seconds: 2000 ms here and 1000 ms below.
    app.clock.sleep_for(milliseconds(2000));
    if (!shell.window_exists(LOGIN_LABEL)) {
      support::log_line("[auth] Login window closed");
      return false;
    }
    const auto address = shell.current_url(LOGIN_LABEL);
    if (!address || on_sign_in_page(*address)) continue;

    support::log_line("[auth] User navigated away from sign-in, checking cookies...");
    // The direct read comes first, since it needs no help from the user. A read error is only
    // logged, and the session check below still runs.
    if (const auto cookies = shell.cookies_for(LOGIN_LABEL, substack::web_url("/")); !cookies) {
      support::log_line("[auth] Failed to read cookies: " + cookies.error());
    } else {
      for (const auto &cookie : *cookies) {
        if (cookie.name != SESSION_COOKIE) continue;
        support::log_line("[auth] Found substack.sid — storing cookie");
        take_cookie(app, cookie.value);
        return false;
      }
    }

    (void)shell.evaluate_script(LOGIN_LABEL, login_check_script());
    // The script's fetch ends in its own time and reports through the address, so it gets a second
    // before the address is read. A slower answer can still be seen by a later pass while the
    // fragment stays.
    app.clock.sleep_for(milliseconds(1000));
    // A window closed meanwhile is reported by the next pass.
    if (!shell.window_exists(LOGIN_LABEL)) continue;
    const auto checked = shell.current_url(LOGIN_LABEL);
    if (!checked || !contains(*checked, "#AUTH_OK")) continue;
    support::log_line("[auth] Login confirmed via JS auth check — need cookie extraction");
    return true;
  }
}

// Phase 2: the manual cookie page, until the user hands over a value or closes the window.
void wait_for_manual_cookie(shell::App &app) {
  shell::Shell &shell = app.shell;
  support::log_line("[auth] Cookie extraction failed — showing manual instructions");
  (void)shell.evaluate_script(LOGIN_LABEL, manual_cookie_page_script(substack::web_host()));
  for (;;) {
    app.clock.sleep_for(milliseconds(1000));
    if (!shell.window_exists(LOGIN_LABEL)) return;
    const auto address = shell.current_url(LOGIN_LABEL);
    if (!address) continue;
    const auto value = cookie_from_address(*address);
    if (!value) continue;
    support::log_line("[auth] Got cookie via manual input");
    take_cookie(app, *value);
    return;
  }
}

}  // namespace

shell::WindowOptions login_window() {
  shell::WindowOptions o;
  o.label = std::string(LOGIN_LABEL);
  o.content = shell::WindowContent::url(substack::web_url("/sign-in"));
  o.title = "Log in to Substack";
  o.width = 450;
  o.height = 650;
  o.resizable = true;
  return o;
}

// Success means a window is up, not that anyone has logged in. An already open window is brought
// forward and gets no further watcher here.
std::expected<void, std::string> show_login_window(shell::App &app) {
  if (app.shell.window_exists(LOGIN_LABEL)) {
    (void)app.shell.show(LOGIN_LABEL);
    (void)app.shell.focus(LOGIN_LABEL);
    return {};
  }
  if (auto built = app.shell.build_window(login_window()); !built) {
    return std::unexpected("Failed to create login window: " + built.error());
  }
  // Spawned after the build, because the watcher stops once it finds no window. It holds app by
  // reference, so app must outlive the task.
  app.runtime.spawn([&app] { run_login_watcher(app); });
  return {};
}

void run_login_watcher(shell::App &app) {
  if (wait_for_login(app)) wait_for_manual_cookie(app);
}

// Runs inside the page, so the relative path goes to the site shown there and the browser attaches
// its cookies, even those scripts cannot read. Only a 2xx answer sets the fragment; after any
// other outcome the address stays as it was and phase 1 tries again.
std::string login_check_script() {
  return R"JS((async () => {
  try {
    const response = await fetch('/api/v1/activity/unread', { method: 'GET', credentials: 'include' });
    if (response.ok) window.location.hash = '#AUTH_OK';
  } catch (e) {}
})();)JS";
}

std::string manual_cookie_page_script(std::string_view host) {
  static constexpr std::string_view PAGE =
      R"HTML(<div style="padding: 40px; font-family: -apple-system, sans-serif; max-width: 400px; margin: 0 auto;">
<h2 style="margin-bottom: 16px;">Almost there!</h2>
<p style="margin-bottom: 12px; line-height: 1.5;">You're logged in, but we need to extract your session cookie manually.</p>
<ol style="line-height: 2; margin-bottom: 16px;">
<li>Open <b id="quenlark-cookie-host"></b> in Chrome/Safari</li>
<li>Open DevTools → Application → Cookies</li>
<li>Find <code>substack.sid</code> and copy its value</li>
<li>Paste it below:</li>
</ol>
<textarea id="cookie-input" placeholder="Paste substack.sid value here..." style="width: 100%; height: 60px; font-family: monospace; font-size: 12px; padding: 8px; border: 1px solid #ccc; border-radius: 6px;"></textarea>
<button id="quenlark-cookie-save" style="margin-top: 12px; padding: 10px 20px; background: #4A9B9B; color: white; border: none; border-radius: 6px; cursor: pointer; font-size: 14px;">Save Cookie</button>
</div>)HTML";
  // Both texts go in as JSON string literals, and the host as text content, so nothing in them is read
  // as markup or script.
  const auto literal = [](std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  };
  // The body is replaced first, because the lookups after it need the ids that PAGE brings in.
  // Setting the fragment does not reload the page, so the form stays until the watcher has read
  // the value.
  return "(() => {\n"
         "  document.body.innerHTML = " +
         literal(PAGE) +
         ";\n"
         "  document.getElementById('quenlark-cookie-host').textContent = " +
         literal(host) +
         ";\n"
         "  document.getElementById('quenlark-cookie-save').addEventListener('click', () => {\n"
         "    const value = document.getElementById('cookie-input').value.trim();\n"
         "    if (value) window.location.hash = '#COOKIE:' + encodeURIComponent(value);\n"
         "  });\n"
         "})();";
}

// Undoes the page's encodeURIComponent exactly once: a pasted s%3Aab travels as #COOKIE:s%253Aab
// and comes back as s%3Aab, so percent signs within the cookie survive.
std::optional<std::string> cookie_from_address(std::string_view address) {
  const auto marker = address.find(COOKIE_MARKER);
  if (marker == std::string_view::npos) return std::nullopt;
  // Bytes that do not form UTF-8 decode to the empty text, which is no cookie either.
  std::string value = substack::percent_decode(address.substr(marker + COOKIE_MARKER.size()));
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace auth
