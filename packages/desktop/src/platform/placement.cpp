#include "platform/placement.hpp"

#include <algorithm>

namespace platform {

shell::Point keep_inside(shell::Point wanted, shell::Size size, const std::optional<shell::Rect> &area) {
#ifdef __APPLE__
  (void)size;
  (void)area;
  return wanted;
#else
  if (!area) return wanted;
  // The far edges first: a window larger than the area then still shows its top-left part.
  const double x = std::max(std::min(wanted.x, area->x + area->width - size.width), area->x);
  const double y = std::max(std::min(wanted.y, area->y + area->height - size.height), area->y);
  return {x, y};
#endif
}

}  // namespace platform
