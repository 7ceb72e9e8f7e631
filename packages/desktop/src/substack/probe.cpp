#include "substack/probe.hpp"

#include <cstdint>

#include "substack/bridge.hpp"

namespace substack {

namespace {

constexpr std::uint32_t MAX_POLLS = 20;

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
  // The label is the request bridge's too: the probe takes its turn on it, so a request that comes while
  // it runs waits for its window to close.
  const std::string label(POSTER_LABEL);
  PageWindow window(app, label);
  if (!window.open(label, 400, 300, /*offscreen=*/false)) return false;
  if (!window.wait_for_page(MAX_POLLS) || !window.evaluate(webview_probe_script())) {
    window.close();
    return false;
  }
  // Any fragment ends the wait; only "OK:" counts as a session.
  bool logged_in = false;
  window.poll(MAX_POLLS, [&](std::string_view address) {
    const auto fragment = fragment_of(address);
    if (!fragment) return false;
    logged_in = fragment->starts_with("OK:");
    return true;
  });
  window.close();
  return logged_in;
}

}  // namespace substack
