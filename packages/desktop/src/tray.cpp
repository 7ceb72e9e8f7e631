/*
 * Paints the tray icon pixel by pixel into an RGBA buffer and ties tray clicks to one popover
 * window. generate_icon lays down the disc first and then the idle glyph, a digit, or a 9 and a
 * plus over it, an order the blending depends on. create_tray installs the zero-count icon with a
 * click handler that leads to toggle_popover, and update_tray_badge later swaps image and tooltip.
 * toggle_popover and the handler from setup_blur_handler share app.LAST_SHOW, which keeps a focus
 * loss right after a show from hiding the window.
 */
#include "tray.hpp"

#include <ft2build.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include FT_FREETYPE_H

#include "platform/fonts.hpp"
#include "platform/placement.hpp"
#include "quenlark_core/store.hpp"

namespace tray {

namespace {

constexpr int N = static_cast<int>(ICON_SIZE);
constexpr std::uint8_t DISC_R = 230, DISC_G = 126, DISC_B = 81;

// Rows are stored top to bottom at 4 bytes a pixel, with no bounds check: col and row must lie in
// 0 to N - 1.
std::uint8_t *pixel_at(std::vector<std::uint8_t> &pixels, int col, int row) {
  return &pixels[(static_cast<std::size_t>(row) * N + static_cast<std::size_t>(col)) * 4];
}

void set_pixel(std::vector<std::uint8_t> &pixels, int col, int row, std::uint8_t r, std::uint8_t g,
               std::uint8_t b, std::uint8_t a) {
  auto *p = pixel_at(pixels, col, row);
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = a;
}

// min(255, whole part of clamp((edge - d) * 255, 0, 255))
std::uint8_t edge_alpha(double edge, double d) {
  const double v = std::clamp((edge - d) * 255.0, 0.0, 255.0);
  return static_cast<std::uint8_t>(std::min(255.0, std::trunc(v)));
}

// Mixes white over the colour already there and leaves the pixel opaque, so the disc must be
// painted first. Half a pixel inside the edge, alpha is 127 and a channel of 81 becomes 127 + 81 *
// 128 / 255, cut to 167.
void white_blend(std::uint8_t *p, double edge, double d) {
  const double b = edge_alpha(edge, d) / 255.0;
  for (int i = 0; i < 3; ++i) {
    p[i] = static_cast<std::uint8_t>(std::min(255.0, std::trunc(b * 255.0 + (1.0 - b) * p[i])));
  }
  p[3] = 255;
}

// Projects the point onto the line and clamps t to the segment, which gives strokes round ends.
// The two end points must differ, or the division is 0 / 0.
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

void draw_idle_glyph(std::vector<std::uint8_t> &pixels) {
  struct Segment {
    double ax, ay, bx, by;
  };
  static constexpr Segment segments[] = {
      {51.1111, 56.4444, 90.7031, 87.1084},    // chevron, upper stroke
      {90.7031, 87.1084, 51.1111, 118.4018},   // chevron, lower stroke
      {118.6293, 56.4444, 125.7778, 56.4444},  // upper bar
      {118.6293, 87.4231, 125.7778, 87.4231},  // lower bar
  };
  // Core and edge lie one pixel apart, so white_blend fades from full white at the core to nothing
  // at the edge.
  constexpr double stroke_core = 77.0 / 6.0, stroke_edge = 83.0 / 6.0;
  constexpr double dot_x = 122.2222, dot_y = 116.0, dot_radius = 16.0;
  constexpr double dot_top = 99.0, dot_bottom = 391.0 / 3.0;

  for (int row = 0; row < N; ++row) {
    for (int col = 0; col < N; ++col) {
      const double x = col + 0.5, y = row + 0.5;
      auto *p = pixel_at(pixels, col, row);
      double u = INFINITY;
      // Taking the nearest of the four segments makes overlapping strokes one shape, so the
      // chevron's joint is not blended twice.
      for (const auto &s : segments) u = std::min(u, segment_distance(x, y, s.ax, s.ay, s.bx, s.by));
      if (u <= stroke_core) {
        p[0] = p[1] = p[2] = p[3] = 255;
        continue;
      }
      if (u <= stroke_edge) {
        white_blend(p, stroke_edge, u);
        continue;
      }
      const double e = std::hypot(x - dot_x, y - dot_y) - dot_radius;
      if (e <= -0.5) {
        // The dot is cut flat at the bottom; only its rim is drawn all the way round.
        if (y >= dot_top && y <= dot_bottom) p[0] = p[1] = p[2] = p[3] = 255;
      } else if (e <= 0.5) {
        white_blend(p, 0.5, e);
      }
    }
  }
}

// Two crossing bars, 21 by 11 and 11 by 21 pixels, both centred on column 126, row 52.
void draw_plus(std::vector<std::uint8_t> &pixels) {
  for (int row = 47; row <= 57; ++row)
    for (int col = 116; col <= 136; ++col) set_pixel(pixels, col, row, 255, 255, 255, 255);
  for (int row = 42; row <= 62; ++row)
    for (int col = 121; col <= 131; ++col) set_pixel(pixels, col, row, 255, 255, 255, 255);
}

// A FreeType library and face that live for one drawing.
struct Font {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  std::string bytes;  // FreeType reads the face from this buffer until it is closed
  Font() = default;
  Font(const Font &) = delete;
  Font &operator=(const Font &) = delete;
  // The face goes before the library that owns it; FT_Done_FreeType would free it too and leave
  // the pointer dangling. The bytes outlive both, as members are destroyed after this body.
  ~Font() {
    if (face != nullptr) FT_Done_Face(face);
    if (library != nullptr) FT_Done_FreeType(library);
  }
};

// Takes the first candidate that can be read, parsed and scaled. The library is stored in `font`
// at once, so its destructor releases it even when no candidate fits.
bool load_font(Font &font, const std::vector<std::string> &candidates) {
  if (FT_Init_FreeType(&font.library) != 0) return false;
  for (const auto &path : candidates) {
    auto bytes = quenlark_core::read_file_bytes(path);
    if (!bytes || bytes->empty()) continue;
    font.bytes = std::move(*bytes);
    FT_Face face = nullptr;
    // The address is taken after the move into font.bytes, because moving a string may relocate
    // its characters. A rejected face is closed before the next candidate replaces the buffer.
    if (FT_New_Memory_Face(font.library, reinterpret_cast<const FT_Byte *>(font.bytes.data()),
                           static_cast<FT_Long>(font.bytes.size()), 0, &face) == 0) {
      if (FT_IS_SCALABLE(face)) {
        font.face = face;
        return true;
      }
      FT_Done_Face(face);
    }
  }
  return false;
}

}  // namespace

void draw_number(std::vector<std::uint8_t> &pixels, std::uint8_t digit) {
  draw_number(pixels, digit, platform::tray_font_candidates());
}

void draw_number(std::vector<std::uint8_t> &pixels, std::uint8_t digit,
                 const std::vector<std::string> &fonts) {
  Font font;
  if (!load_font(font, fonts)) {
    std::fputs("Warning: Could not load any system font for tray badge\n", stderr);
    for (int row = 66; row <= 110; ++row)
      for (int col = 66; col <= 110; ++col) set_pixel(pixels, col, row, 255, 255, 255, 255);
    return;
  }
  const FT_UInt glyph = FT_Get_Char_Index(font.face, static_cast<FT_ULong>('0' + digit));  // 0 when absent
  // If sizing, loading or rendering fails, the pixels stay as they were.
  if (FT_Set_Pixel_Sizes(font.face, 97, 97) != 0) return;
  // Unhinted outlines: the coverage follows the glyph's true shape at this one size.
  if (FT_Load_Glyph(font.face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return;
  if (FT_Render_Glyph(font.face->glyph, FT_RENDER_MODE_NORMAL) != 0) return;
  const FT_Bitmap &bitmap = font.face->glyph->bitmap;
  const int w = static_cast<int>(bitmap.width), h = static_cast<int>(bitmap.rows);
  // Centres the rendered bitmap rather than the glyph's advance box, then lowers it by 8 pixels. A
  // 50 by 70 bitmap starts at column 63, row 53 + 8 = 61.
  const int left = (N - w) / 2, top = (N - h) / 2 + 8;
  for (int r = 0; r < h; ++r) {
    // Rows are stepped by pitch, since FreeType may pad them beyond the width.
    const unsigned char *line = bitmap.buffer + static_cast<std::ptrdiff_t>(r) * bitmap.pitch;
    for (int c = 0; c < w; ++c) {
      const std::uint8_t coverage = line[c];
      const int col = left + c, row = top + r;
      if (coverage == 0 || col < 0 || col >= N || row < 0 || row >= N) continue;
      // Coverage becomes the alpha of a replaced pixel, so the digit's rim is partly transparent,
      // unlike the opaque result of white_blend.
      set_pixel(pixels, col, row, 255, 255, 255, coverage);
    }
  }
}

shell::RgbaImage generate_icon(std::uint64_t count) {
  return generate_icon(count, platform::tray_font_candidates());
}

shell::RgbaImage generate_icon(std::uint64_t count, const std::vector<std::string> &fonts) {
  // Zero-filled, so whatever the disc does not reach stays fully transparent.
  shell::RgbaImage image{ICON_SIZE, ICON_SIZE, std::vector<std::uint8_t>(std::size_t{N} * N * 4, 0)};
  auto &pixels = image.pixels;
  for (int row = 0; row < N; ++row) {
    for (int col = 0; col < N; ++col) {
      // Measured from pixel centres to the middle of the icon. The rim fades over one pixel around
      // radius 84: at d = 84 alpha is 127.
      const double d = std::hypot(col + 0.5 - 88.0, row + 0.5 - 88.0);
      if (d <= 83.5) {
        set_pixel(pixels, col, row, DISC_R, DISC_G, DISC_B, 255);
      } else if (d <= 84.5) {
        set_pixel(pixels, col, row, DISC_R, DISC_G, DISC_B, edge_alpha(84.5, d));
      }
    }
  }
  if (count == 0) {
    draw_idle_glyph(pixels);
  } else if (count <= 9) {
    draw_number(pixels, static_cast<std::uint8_t>(count), fonts);
  } else {
    draw_number(pixels, 9, fonts);
    draw_plus(pixels);
  }
  return image;
}

// Gives the exact count even where the icon stops at 9 and a plus: 12 reads as "12 pending".
std::string badge_tooltip(std::uint64_t count) {
  if (count == 0) return "Quenlark";
  return "Quenlark \u2014 " + std::to_string(count) + " pending";
}

shell::Status create_tray(shell::App &app) {
  shell::TrayOptions options;
  options.id = TRAY_ID;
  options.image = generate_icon(0);
  // macOS draws a template image from its alpha alone, which would lose the disc's colour.
  options.is_template = false;
  options.tooltip = "Quenlark";
  // `app` is captured by reference and must outlive the tray. Only the release of the left button
  // counts, so a press and release toggle once.
  options.on_event = [&app](const shell::TrayEvent &event) {
    if (event.kind == shell::TrayEvent::Kind::click && event.button == shell::TrayEvent::Button::left &&
        event.state == shell::TrayEvent::State::up) {
      toggle_popover(app, event.position.x, event.position.y);
    }
  };
  return app.shell.build_tray(std::move(options));
}

void toggle_popover(shell::App &app, double x, double y) {
  auto &sh = app.shell;
  if (!sh.window_exists(POPOVER_LABEL)) return;
  // A failed visibility query counts as hidden, so the click goes on to show the window.
  if (const auto visible = sh.is_visible(POPOVER_LABEL); visible && *visible) {
    (void)sh.hide(POPOVER_LABEL);
    return;
  }
  const double scale = shell::physical_scale(sh.primary_monitor_scale());
  // 175 is half the default width of 350. At scale 2, a click at x = 2000 gives 1000 - 175 = 825;
  // one at x = 200 would give -75 and is held at 0.
  const shell::Point under_click{std::max(x / scale - 175.0, 0.0), 0.0};
  // The page may have grown the window beyond 350 x 320 (open lists), and it keeps that size while hidden.
  const shell::Size size = sh.inner_size(POPOVER_LABEL).value_or(shell::Size{350, 320});
  const auto area = sh.available_area({x / scale, y / scale});
  (void)sh.move_logical(POPOVER_LABEL, platform::keep_inside(under_click, size, area));
  // Stamped before show and focus, so a focus loss they trigger is measured against this show and
  // not the previous one.
  app.LAST_SHOW = shell::unix_millis(app.clock.now());
  (void)sh.show(POPOVER_LABEL);
  (void)sh.focus(POPOVER_LABEL);
}

// Needs the popover window to exist already; otherwise no handler is registered. `app` must
// outlive the handler.
void setup_blur_handler(shell::App &app) {
  if (!app.shell.window_exists(POPOVER_LABEL)) return;
  (void)app.shell.on_focus_lost(POPOVER_LABEL, [&app] {
    // Showing the window can itself take the focus away once (the tray's own click); a loss that soon after
    // the show must not close the popover again.
    const std::int64_t since = shell::unix_millis(app.clock.now()) - app.LAST_SHOW.load();
    // A loss 300 ms after the show still leaves the popover open; one at 301 ms hides it.
    if (since > 300) (void)app.shell.hide(POPOVER_LABEL);
  });
}

// Does nothing until the tray exists. The three updates are independent: a failure in one is
// dropped and the next still runs.
void update_tray_badge(shell::App &app, std::uint64_t count) {
  auto &sh = app.shell;
  if (!sh.tray_exists(TRAY_ID)) return;
  (void)sh.set_tray_image(TRAY_ID, generate_icon(count));
  (void)sh.set_tray_template(TRAY_ID, false);
  (void)sh.set_tray_tooltip(TRAY_ID, badge_tooltip(count));
}

}  // namespace tray
