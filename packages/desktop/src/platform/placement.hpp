#pragma once
// Where a window placed by a rule of its own ends up on this platform. macOS's window server keeps such a
// window below the menu bar and on its screen by itself; on Linux nothing does, so a window would cover a top
// panel or hang off the screen's edge.

#include <optional>
#include <span>

#include "shell/shell.hpp"

namespace platform {

// One screen as the desktop lays it out, in logical pixels: the whole of it, and what windows may cover of it
// (the screen less the panels the desktop keeps for itself).
struct Screen {
  shell::Rect geometry;
  shell::Rect available;
};

// The area windows may cover on the screen that holds `point`, or, when none holds it, on the screen nearest
// to it (the first of equally near ones): a point in a gap between screens or past the desktop's outer edges
// still leads to a screen. None only without screens.
std::optional<shell::Rect> available_area_at(shell::Point point, std::span<const Screen> screens);

// The top-left corner for a window of `size` that its rule puts at `wanted` (logical pixels): on Linux moved
// the least that brings it inside `area`, keeping its left and top edges in the area when it is wider or
// taller; unchanged where it already fits, when no area is known, and on macOS.
shell::Point keep_inside(shell::Point wanted, shell::Size size, const std::optional<shell::Rect> &area);

}  // namespace platform
