#pragma once
// Font files for the tray badge's digits, in the order they are tried.

#include <string>
#include <vector>

namespace platform {

// The four macOS system fonts first, then the fonts that Linux desktops carry (packages fonts-dejavu-core
// and fonts-liberation), so the badge looks the same wherever one of them is present.
const std::vector<std::string> &tray_font_candidates();

}  // namespace platform
