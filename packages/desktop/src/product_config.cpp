#include "product_config.hpp"

#include <cmath>

#include "tray.hpp"

namespace product {

namespace {

// Never contacted: nothing in the program asks the updater to check. The private half of this key was not
// kept; releases would be signed with a key made for that purpose.
constexpr const char *UPDATE_ENDPOINT = "https://updates.veltmarshlabs.app/quenlark/update.json";
constexpr const char *UPDATE_PUBKEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDFGNUMxM0ZCQjMxNTMzMkUKUldRdU14V3oreE5jSC9oYTNtZjJ6"
    "bHha"
    "YWluY0pwUU8vNmVjUFJwTGJDcSsxSS9PajNMSFlueUo=";

// The mark at 32 x 32: the 176 x 176 idle icon averaged over 5.5 x 5.5 source pixels per target pixel,
// weighted by coverage and alpha so the disc's colour does not darken at its rim.
shell::RgbaImage window_icon() {
  const auto big = tray::generate_icon(0);
  constexpr int src = static_cast<int>(tray::ICON_SIZE), dst = 32;
  constexpr double step = static_cast<double>(src) / dst;
  shell::RgbaImage icon{dst, dst, std::vector<std::uint8_t>(std::size_t{dst} * dst * 4, 0)};
  for (int ty = 0; ty < dst; ++ty) {
    for (int tx = 0; tx < dst; ++tx) {
      double sum[4] = {0, 0, 0, 0}, area = 0;
      const double x0 = tx * step, x1 = x0 + step, y0 = ty * step, y1 = y0 + step;
      for (int sy = static_cast<int>(y0); sy < src && sy < y1; ++sy) {
        const double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
        for (int sx = static_cast<int>(x0); sx < src && sx < x1; ++sx) {
          const double w = wy * (std::min<double>(sx + 1, x1) - std::max<double>(sx, x0));
          const auto *p =
              &big.pixels[(static_cast<std::size_t>(sy) * src + static_cast<std::size_t>(sx)) * 4];
          const double a = p[3] / 255.0;
          for (int c = 0; c < 3; ++c) sum[c] += w * a * p[c];
          sum[3] += w * a;
          area += w;
        }
      }
      auto *q = &icon.pixels[(static_cast<std::size_t>(ty) * dst + static_cast<std::size_t>(tx)) * 4];
      if (sum[3] > 0) {
        for (int c = 0; c < 3; ++c) q[c] = static_cast<std::uint8_t>(std::lround(sum[c] / sum[3]));
      }
      q[3] = static_cast<std::uint8_t>(std::lround(255.0 * sum[3] / area));
    }
  }
  return icon;
}

}  // namespace

std::string base_content_security_policy() {
  return "default-src 'self'; "
         "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
         "font-src https://fonts.gstatic.com; "
         // The pages reach the program over the web channel's transport, which is no network request; the
         // only origin they may connect to is their own.
         "connect-src quenlark://localhost";
}

std::string served_content_security_policy() {
  // The shell injects its channel script through the engine, outside the page's policy, so it needs no hash.
  return base_content_security_policy() + "; script-src 'self'";
}

std::expected<Config, std::string> build_config() {
  Config c;
  c.product_name = PRODUCT_NAME;
  c.version = VERSION;
  c.identifier = IDENTIFIER;
  c.content_security_policy = served_content_security_policy();
  c.updater.endpoints = {UPDATE_ENDPOINT};
  c.updater.pubkey = UPDATE_PUBKEY;
  c.default_window_icon = window_icon();
  return c;
}

}  // namespace product
