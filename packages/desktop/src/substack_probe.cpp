#include "substack_probe.hpp"

#include <chrono>

#include "substack_bridge.hpp"
#include "substack_origin.hpp"

namespace substack {

namespace {

using std::chrono::milliseconds;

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
  const std::string label(POSTER_LABEL);
  close_existing(app, label);
  // The label is the request bridge's too: the claim keeps an overlapping request from closing this window
  // or reading its answer, and keeps the probe from closing the window of a request that came later.
  const WindowClaim claim(label);

  shell::WindowOptions options;
  options.label = label;
  options.content = shell::WindowContent::url(web_url("/sign-in"));
  options.title = label;
  options.width = 400;
  options.height = 300;
  options.visible = false;
  if (!shell.build_window(options)) return false;

  app.clock.sleep_for(milliseconds(5000));  // the page's load
  if (!shell.evaluate_script(label, webview_probe_script())) {
    claim.close_window(shell);
    return false;
  }

  bool logged_in = false;
  for (int poll = 0; poll < MAX_POLLS; ++poll) {
    app.clock.sleep_for(milliseconds(500));
    const auto address = claim.current_url(shell);
    if (!address) continue;
    const auto hash = address->find('#');
    if (hash == std::string::npos) continue;
    logged_in = address->compare(hash + 1, 3, "OK:") == 0;
    break;
  }
  claim.close_window(shell);
  return logged_in;
}

}  // namespace substack
