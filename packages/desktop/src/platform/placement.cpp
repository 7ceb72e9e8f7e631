#include "platform/placement.hpp"

#include <algorithm>
#include <limits>

namespace platform {

namespace {

// Squared distance from `p` to the nearest point of `r`; 0 inside.
double distance_squared(shell::Point p, const shell::Rect &r) {
  const double dx = std::max({r.x - p.x, 0.0, p.x - (r.x + r.width)});
  const double dy = std::max({r.y - p.y, 0.0, p.y - (r.y + r.height)});
  return dx * dx + dy * dy;
}

bool holds(const shell::Rect &r, shell::Point p) {
  return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

}  // namespace

std::optional<shell::Rect> available_area_at(shell::Point point, std::span<const Screen> screens) {
  for (const auto &s : screens)
    if (holds(s.geometry, point)) return s.available;
  const Screen *nearest = nullptr;
  double best = std::numeric_limits<double>::infinity();
  for (const auto &s : screens) {
    const double d = distance_squared(point, s.geometry);
    if (d < best) {
      best = d;
      nearest = &s;
    }
  }
  if (nearest == nullptr) return std::nullopt;
  return nearest->available;
}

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
