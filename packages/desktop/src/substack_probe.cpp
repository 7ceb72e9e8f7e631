#include "substack_probe.hpp"

#include <chrono>

#include "substack_origin.hpp"

namespace substack {

namespace {

using std::chrono::milliseconds;

constexpr const char *POSTER_LABEL = "poster";
constexpr int MAX_POLLS = 20;

}  // namespace

std::string webview_probe_script() {
  // An empty body is no valid request: a 400 counts as logged in as much as a 200; only 401 and 403 mean
  // that the page has no session.
  return R"JS((async () => {
  try {
    const response = await fetch('/api/v1/comment/feed', {
      method: 'POST',
      credentials: 'include',
      headers: { 'Content-Type': 'application/json' },
      body: '{}',
    });
    if (response.status === 401 || response.status === 403) {
      window.location.hash = '#ERR:' + response.status;
    } else {
      window.location.hash = '#OK:true';
    }
  } catch (e) {
    window.location.hash = '#ERR:0:' + e.message;
  }
})();)JS";
}

bool check_webview_auth(shell::App &app) {
  shell::Shell &shell = app.shell;
  if (shell.window_exists(POSTER_LABEL)) {
    (void)shell.close(POSTER_LABEL);
    app.clock.sleep_for(milliseconds(500));
  }

  shell::WindowOptions options;
  options.label = POSTER_LABEL;
  options.content = shell::WindowContent::url(web_url("/sign-in"));
  options.title = POSTER_LABEL;
  options.width = 400;
  options.height = 300;
  options.visible = false;
  if (!shell.build_window(options)) return false;

  app.clock.sleep_for(milliseconds(5000));  // the page's load
  if (!shell.evaluate_script(POSTER_LABEL, webview_probe_script())) {
    (void)shell.close(POSTER_LABEL);
    return false;
  }

  bool logged_in = false;
  for (int poll = 0; poll < MAX_POLLS; ++poll) {
    app.clock.sleep_for(milliseconds(500));
    const auto address = shell.current_url(POSTER_LABEL);
    if (!address) continue;
    const auto hash = address->find('#');
    if (hash == std::string::npos) continue;
    logged_in = address->compare(hash + 1, 3, "OK:") == 0;
    break;
  }
  (void)shell.close(POSTER_LABEL);
  return logged_in;
}

}  // namespace substack
