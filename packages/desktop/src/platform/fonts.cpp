/*
 * Hands out one fixed, ordered list of font paths, built on the first call and shared by reference
 * afterwards; whether a path exists is not checked here.
 */
#include "platform/fonts.hpp"

namespace platform {

const std::vector<std::string> &tray_font_candidates() {
  static const std::vector<std::string> candidates = {
      "/System/Library/Fonts/SFNS.ttf",
      "/System/Library/Fonts/SFNSText.ttf",
      "/System/Library/Fonts/Helvetica.ttc",
      "/System/Library/Fonts/Geneva.ttf",
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
      "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
      "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
  };
  return candidates;
}

}  // namespace platform
