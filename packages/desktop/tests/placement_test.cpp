/*
 * Checks the arithmetic that places the popover, on plain numbers without a display. One table
 * expects a wanted corner to move just enough to keep the window inside a usable area; the other
 * expects the usable area of the screen that holds a point or lies nearest to it. The lookup's
 * nullopt is a valid area for the first function, which then leaves the corner as wanted.
 */
#include "platform/placement.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using shell::Point;
using shell::Rect;
using shell::Size;

TEST(KeepInside, Table) {
  const Size popover{350, 320};
  struct Case {
    const char *what = "";
    Point wanted;
    Size size;
    std::optional<Rect> area;
    Point expected;
  };
  // The far edges apply first and the near edges win. With the top panel, 1733 + 350 passes 1920,
  // so x becomes 1920 - 350 = 1570, and y goes from 0 to 24. A height of 640 in an area ending at
  // 600 would give y = -40, so the top edge brings it back to 24.
  const Case cases[] = {
      {"no panel, fits", {825, 0}, popover, Rect{0, 0, 1920, 1080}, {825, 0}},
      {"no area known", {1733, 0}, popover, std::nullopt, {1733, 0}},
      {"top panel at the right", {1733, 0}, popover, Rect{0, 24, 1920, 1056}, {1570, 24}},
      {"exactly at the right edge below the panel", {1570, 24}, popover, Rect{0, 24, 1920, 1056}, {1570, 24}},
      {"bottom panel: the top fits", {1733, 0}, popover, Rect{0, 0, 1920, 1056}, {1570, 0}},
      {"bottom panel, grown to 640", {100, 0}, {350, 640}, Rect{0, 0, 1920, 1056}, {100, 0}},
      {"right panel", {1733, 0}, popover, Rect{0, 0, 1872, 1080}, {1522, 0}},
      {"left panel", {0, 0}, popover, Rect{48, 0, 1872, 1080}, {48, 0}},
      {"taller than the area: its top stays visible", {0, 0}, {350, 640}, Rect{0, 24, 1280, 576}, {0, 24}},
      {"wider than the area: its left stays visible", {0, 0}, popover, Rect{10, 0, 300, 600}, {10, 0}},
      {"screen left of the primary one", {0, 0}, popover, Rect{-1920, 0, 1920, 1080}, {-350, 0}},
      {"screen right of the primary one", {2700, 0}, popover, Rect{1920, 30, 1280, 770}, {2700, 30}},
      {"screen above the primary one", {400, 0}, popover, Rect{0, -1080, 1920, 1080}, {400, -320}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(platform::keep_inside(c.wanted, c.size, c.area), c.expected) << c.what;
}

// Two screens with a gap between them, as a primary screen at scale 2 and one at scale 1 on its right leave
// it on Linux: each screen keeps its own top-left corner and shrinks by its own scale.
TEST(AvailableAreaAt, ScreenUnderThePointElseTheNearest) {
  // The point (10, 10) lies above the usable top of 24 and still gets this screen's area.
  const platform::Screen left{{0, 0, 1920, 1080}, {0, 24, 1920, 1056}};
  const platform::Screen right{{3840, 0, 1920, 1200}, {3840, 0, 1920, 1160}};
  const std::vector<platform::Screen> both{left, right};
  struct Case {
    const char *what = "";
    Point point;
    std::vector<platform::Screen> screens;
    std::optional<Rect> expected;
  };
  // Nearness counts both directions: (1000, 5000) is 3920 below the first screen and 3800 below
  // the second, but also 2840 left of the second, so the first wins. At x = 2880 both screens are
  // 960 away and list order decides.
  const Case cases[] = {
      {"on the first screen", {10, 10}, both, left.available},
      {"on the second screen", {5000, 1150}, both, right.available},
      {"at the first screen's far edge", {1920, 10}, both, left.available},
      {"in the gap, nearer the first", {2500, 10}, both, left.available},
      {"in the gap, nearer the second", {3500, 10}, both, right.available},
      {"in the gap, as near to both: the first listed", {2880, 10}, both, left.available},
      {"past the right edge", {9000, 10}, both, right.available},
      {"left of every screen", {-500, 600}, both, left.available},
      {"below the first, beyond the second's bottom too", {1000, 5000}, both, left.available},
      {"below and right of the second", {6000, 1300}, both, right.available},
      {"no screen", {10, 10}, {}, std::nullopt},
  };
  for (const auto &c : cases)
    EXPECT_EQ(platform::available_area_at(c.point, c.screens), c.expected) << c.what;
}

}  // namespace
