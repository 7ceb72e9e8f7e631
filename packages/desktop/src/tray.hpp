#pragma once
// The tray icon "main-tray": its image with the count badge, the popover window's placement under the click,
// and the rule that hides the popover when it loses focus.

#include <cstdint>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace tray {

inline constexpr const char *TRAY_ID = "main-tray";
inline constexpr const char *POPOVER_LABEL = "main";
inline constexpr std::uint32_t ICON_SIZE = 176;

// The icon for `count` waiting notes: a disc with the idle glyph (0), a digit (1 to 9) or a 9 with a plus
// sign (10 and more). `fonts` are tried in order for the digit; the default list is the platform's.
shell::RgbaImage generate_icon(std::uint64_t count);
shell::RgbaImage generate_icon(std::uint64_t count, const std::vector<std::string> &fonts);

// Draws `digit` in white into a 176 x 176 RGBA buffer, replacing the pixels it covers; without a loadable
// font, a warning line on standard error and a white square instead.
void draw_number(std::vector<std::uint8_t> &pixels, std::uint8_t digit);
void draw_number(std::vector<std::uint8_t> &pixels, std::uint8_t digit,
                 const std::vector<std::string> &fonts);

// "Quenlark" for 0, else "Quenlark — <count> pending".
std::string badge_tooltip(std::uint64_t count);

shell::Status create_tray(shell::App &app);
// Shows the popover under a click at (x, y), physical pixels, or hides it when shown. Centred under x at the
// top of the screen, then kept by the platform inside the usable part of the screen under the click.
void toggle_popover(shell::App &app, double x, double y);
void setup_blur_handler(shell::App &app);
void update_tray_badge(shell::App &app, std::uint64_t count);

}  // namespace tray
