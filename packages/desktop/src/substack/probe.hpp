#pragma once
// The web-session probe of session start-up: does the web views' shared profile hold a logged-in Substack
// session? Its hidden window is its own and does not go through the request bridge, but it shares the
// bridge's `poster` label and therefore waits for the label's turn like every request does.

#include <string>

#include "shell/app.hpp"

namespace substack {

// Builds an invisible `poster` window on the sign-in page (closing an earlier one first), asks the service
// from inside the page, and closes the window. False for no session, and for every failure on the way.
// Blocks for up to about 16 s.
bool check_webview_auth(shell::App &app);

// The page script: "#OK:true" unless the service answers 401 or 403 ("#ERR:<status>"), or the request
// throws ("#ERR:0:<message>").
std::string webview_probe_script();

}  // namespace substack
