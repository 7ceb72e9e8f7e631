#pragma once
// A scriptable in-memory Shell for tests. Windows, the tray and every request are recorded; any operation
// can be made to fail; outside "pages" answer a script by changing the fragment of their address, the way
// real Substack windows hand results back.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/placement.hpp"
#include "shell/shell.hpp"

namespace shell {

struct FakeWindow {
  WindowOptions options;
  std::string url;  // the current address; own pages get "quenlark://localhost/<page>"
  bool visible = false;
  bool focused = false;
  std::optional<Point> logical_position;
  std::optional<Point> physical_position;
  double width = 0;
  double height = 0;
  std::vector<std::string> scripts;
  std::vector<Cookie> cookies;
  std::uint32_t page_late_by = 0;  // asks of page_ready until the page is there (the last one finds it)
  std::vector<std::string> held_scripts;  // evaluated before the page came
};

class FakeShell final : public Shell {
 public:
  // What a page does when a script is evaluated in it: answer with a new fragment (text after "#"), or
  // nothing to leave the address unchanged.
  using PageHandler = std::function<std::optional<std::string>(const std::string &script)>;

  // ---- scripting ----
  // Every later call of `operation` (the method's name, e.g. "build_window", "show", "set_tray_image")
  // fails with `error`; an empty `label` matches every window.
  void fail(const std::string &operation, const std::string &error, const std::string &label = "");
  void clear_failures();
  void set_page_handler(const std::string &label, PageHandler handler);
  void set_fragment(const std::string &label, const std::string &fragment);
  // Windows of `label` built from now on get their page at the `asks`-th ask of page_ready; scripts
  // evaluated before then wait for it, as the engine holds them.
  void set_page_late(const std::string &label, std::uint32_t asks);
  void set_cookies(const std::string &label, std::vector<Cookie> cookies);
  void set_scale(std::optional<double> scale);
  // The screens: each its whole area and the part left for windows, in logical pixels. None at first: no
  // point has an available area.
  using Screen = platform::Screen;
  void set_screens(std::vector<Screen> screens);
  void set_resource_dir(std::optional<std::filesystem::path> dir);
  void set_executable_path(std::optional<std::filesystem::path> path);
  // The user's actions.
  void click_tray(const std::string &id, const TrayEvent &event);
  void lose_focus(const std::string &label);
  void user_close(const std::string &label);

  // ---- inspection ----
  std::optional<FakeWindow> window(const std::string &label) const;
  std::vector<std::string> window_labels() const;
  std::optional<TrayOptions> tray(const std::string &id) const;
  std::vector<std::string> calls() const;  // "operation label" per request, in order
  struct Event {
    std::string name;
    std::string payload_json;
    bool operator==(const Event &) const = default;
  };
  std::vector<Event> events() const;
  struct Notification {
    std::string title;
    std::string body;
    bool operator==(const Notification &) const = default;
  };
  std::vector<Notification> notifications() const;
  std::optional<int> exit_status() const;
  bool accessory() const;

  // ---- Shell ----
  Status build_window(const WindowOptions &options) override;
  bool window_exists(std::string_view label) override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status close(std::string_view label) override;
  Status focus(std::string_view label) override;
  std::expected<bool, std::string> is_visible(std::string_view label) override;
  Status move_logical(std::string_view label, Point position) override;
  Status move_physical(std::string_view label, Point position) override;
  Status resize(std::string_view label, double width, double height) override;
  std::expected<Size, std::string> inner_size(std::string_view label) override;
  Status evaluate_script(std::string_view label, std::string_view script) override;
  std::expected<bool, std::string> page_ready(std::string_view label) override;
  std::expected<std::string, std::string> current_url(std::string_view label) override;
  std::expected<std::vector<Cookie>, std::string> cookies_for(std::string_view label,
                                                              std::string_view address) override;
  Status on_focus_lost(std::string_view label, std::function<void()> handler) override;
  Status build_tray(TrayOptions options) override;
  bool tray_exists(std::string_view id) override;
  Status set_tray_image(std::string_view id, const RgbaImage &image) override;
  Status set_tray_template(std::string_view id, bool is_template) override;
  Status set_tray_tooltip(std::string_view id, std::string_view tooltip) override;
  Status emit_event(std::string_view name, std::string_view payload_json) override;
  Status notify(std::string_view title, std::string_view body) override;
  Status enable_launch_at_login() override;
  Status disable_launch_at_login() override;
  std::expected<bool, std::string> launch_at_login_enabled() override;
  Status make_accessory() override;
  std::expected<std::filesystem::path, std::string> resource_dir() override;
  std::expected<std::filesystem::path, std::string> executable_path() override;
  std::optional<double> primary_monitor_scale() override;
  std::optional<Rect> available_area(Point point) override;
  Status exit(int status) override;

 private:
  // Records the call and answers the scripted failure, if any. Caller holds mutex_.
  std::optional<std::string> record(std::string_view operation, std::string_view label = "");
  void run_page_handler(std::string_view label, std::string_view script);
  FakeWindow *find(std::string_view label);

  mutable std::mutex mutex_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::map<std::string, std::vector<std::function<void()>>, std::less<>> focus_handlers_;
  std::map<std::string, PageHandler, std::less<>> page_handlers_;
  std::map<std::string, std::uint32_t, std::less<>> late_pages_;
  std::map<std::string, TrayOptions, std::less<>> trays_;
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> failures_;  // op, label, error
  std::vector<std::string> calls_;
  std::vector<Event> events_;
  std::vector<Notification> notifications_;
  std::optional<int> exit_status_;
  bool accessory_ = false;
  bool launch_at_login_ = false;
  std::optional<double> scale_ = 2.0;
  std::vector<Screen> screens_;
  std::optional<std::filesystem::path> resource_dir_;
  std::optional<std::filesystem::path> executable_path_;
};

}  // namespace shell
