#pragma once
// The seam between the desktop program's modules and the desktop: windows by label, the tray icon, page
// events, notifications, launch at login and a few facts about the installation. The modules see only this
// interface; the Qt implementation lives in shell/qt/, the scriptable fake in testing/fake_shell.*.
//
// Every operation may be called from any thread. Implementations carry window and tray work out on the UI
// thread and return its answer to the caller.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

using Status = std::expected<void, std::string>;

// What a window shows: one of the program's own pages (a path in the embedded assets, "index.html"), or an
// outside address ("https://substack.com/sign-in"), which runs in the persistent web profile.
struct WindowContent {
  enum class Kind { app_page, external_url };
  Kind kind = Kind::app_page;
  std::string target;

  static WindowContent page(std::string path) { return {Kind::app_page, std::move(path)}; }
  static WindowContent url(std::string address) { return {Kind::external_url, std::move(address)}; }
};

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point &) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size &) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect &) const = default;
};

// Sizes and positions in logical pixels unless a name says physical.
struct WindowOptions {
  std::string label;
  WindowContent content;
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<Point> position;  // none: the shell's default placement
  bool centered = false;
  bool resizable = true;
  bool visible = true;
  bool focused = true;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
};

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  bool secure = false;
  bool http_only = false;
};

// 8-bit RGBA, rows from the top, not premultiplied.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  bool operator==(const RgbaImage &) const = default;
};

struct TrayEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class State { down, up };
  Kind kind = Kind::click;
  Button button = Button::left;
  State state = State::up;
  Point position;  // physical pixels: the logical position times `physical_scale`, on every screen
};

// The one factor between the physical pixels of tray events and logical pixels: the primary monitor's scale,
// 2.0 when there is none or it cannot be read. Screens may differ in scale, but a click reported with the
// scale of the screen under it could not be turned back into logical pixels without knowing that screen; with
// this one factor, dividing by it gives the logical position again wherever the click was.
inline double physical_scale(std::optional<double> primary_monitor_scale) {
  return primary_monitor_scale.value_or(2.0);
}

struct TrayOptions {
  std::string id;
  RgbaImage image;
  bool is_template = false;
  std::string tooltip;
  std::function<void(const TrayEvent &)> on_event;  // runs on the UI thread
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Windows, found by label.
  virtual Status build_window(const WindowOptions &options) = 0;
  virtual bool window_exists(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status close(std::string_view label) = 0;
  virtual Status focus(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_visible(std::string_view label) = 0;
  virtual Status move_logical(std::string_view label, Point position) = 0;
  virtual Status move_physical(std::string_view label, Point position) = 0;
  virtual Status resize(std::string_view label, double width, double height) = 0;
  virtual std::expected<Size, std::string> inner_size(std::string_view label) = 0;
  // Starts the script in the window's page; does not wait for a result (pages answer through their address).
  // A script asked for while a new window's first page is still on its way runs once that page is there.
  virtual Status evaluate_script(std::string_view label, std::string_view script) = 0;
  // True once the window's first page is there, so that a script evaluated now runs at once. Callers that
  // time an answer ask this first: a held script's answer would otherwise be waited for before it was sent.
  virtual std::expected<bool, std::string> page_ready(std::string_view label) = 0;
  virtual std::expected<std::string, std::string> current_url(std::string_view label) = 0;
  virtual std::expected<std::vector<Cookie>, std::string> cookies_for(std::string_view label,
                                                                      std::string_view address) = 0;
  // Called on the UI thread whenever the window loses the keyboard focus, for the window's whole life.
  virtual Status on_focus_lost(std::string_view label, std::function<void()> handler) = 0;

  // The tray icon, found by id.
  virtual Status build_tray(TrayOptions options) = 0;
  virtual bool tray_exists(std::string_view id) = 0;
  virtual Status set_tray_image(std::string_view id, const RgbaImage &image) = 0;
  virtual Status set_tray_template(std::string_view id, bool is_template) = 0;
  virtual Status set_tray_tooltip(std::string_view id, std::string_view tooltip) = 0;

  // Sends an event to every page that may listen; `payload_json` is the payload's JSON text.
  virtual Status emit_event(std::string_view name, std::string_view payload_json) = 0;
  virtual Status notify(std::string_view title, std::string_view body) = 0;

  virtual Status enable_launch_at_login() = 0;
  virtual Status disable_launch_at_login() = 0;
  virtual std::expected<bool, std::string> launch_at_login_enabled() = 0;

  // The program lives in the tray only: no taskbar entry, and closing windows never ends it.
  virtual Status make_accessory() = 0;
  virtual std::expected<std::filesystem::path, std::string> resource_dir() = 0;
  virtual std::expected<std::filesystem::path, std::string> executable_path() = 0;
  virtual std::optional<double> primary_monitor_scale() = 0;
  // What windows may cover of the screen that holds `point` (logical pixels), or of the nearest screen when
  // none holds it: the screen less the panels the desktop keeps for itself. None only without screens.
  virtual std::optional<Rect> available_area(Point point) = 0;
  // Ends the event loop with `status`; an error when the request cannot be delivered.
  virtual Status exit(int status) = 0;
};

}  // namespace shell
