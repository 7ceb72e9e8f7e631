#pragma once

namespace quenlark_desktop {

// Builds and runs the desktop program; returns the event loop's exit status when it ends.
int run();

}  // namespace quenlark_desktop
