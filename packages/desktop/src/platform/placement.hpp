#pragma once
// Where a window placed by a rule of its own ends up on this platform. macOS's window server keeps such a
// window below the menu bar and on its screen by itself; on Linux nothing does, so a window would cover a top
// panel or hang off the screen's edge.

#include <optional>

#include "shell/shell.hpp"

namespace platform {

// The top-left corner for a window of `size` that its rule puts at `wanted` (logical pixels): on Linux moved
// the least that brings it inside `area`, keeping its left and top edges in the area when it is wider or
// taller; unchanged where it already fits, when no area is known, and on macOS.
shell::Point keep_inside(shell::Point wanted, shell::Size size, const std::optional<shell::Rect> &area);

}  // namespace platform
