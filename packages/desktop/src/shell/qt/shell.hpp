#pragma once
// The Shell on Qt Widgets and Qt WebEngine. Owns the windows (by label), the tray icons (by id) and the two
// web profiles: an in-memory one for the program's own pages, and one persistent profile in the data
// directory for every outside page, so the Substack session survives a restart. Calls from other threads
// are carried out on the UI thread; the caller waits for the answer.

#include <QNetworkCookie>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/call_gate.hpp"
#include "shell/shell.hpp"

class QWebEngineProfile;

namespace shell {

class PageBridge;
class QtWindow;
class SchemeHandler;

// What the shell needs to know of the product.
struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string content_security_policy;    // served with every page of our own
  std::filesystem::path web_profile_dir;  // the persistent profile of every outside page
};

// A page's call of a program command: its name, its arguments as JSON text, and where the answer goes (the
// answer's JSON text, or the error), from any thread.
using PageReply = std::function<void(bool ok, std::string text)>;
using PageCallHandler =
    std::function<void(const std::string &command, const std::string &args_json, PageReply reply)>;

class QtShell final : public QObject, public Shell {
  Q_OBJECT
 public:
  // Without a handler, pages may call no command.
  QtShell(ShellConfig config, PageCallHandler on_page_call);
  ~QtShell() override;

  // Closes every window and releases the web profiles before the application object goes. From then on a
  // call from another thread answers at once that the UI thread is not running; so does one that already
  // waits for it, instead of waiting on after the event loop has ended.
  void shutdown();
  // Carries out the calls of other threads that wait for the UI thread, outside the event loop.
  void serve_waiting_calls();
  // Cuts short the notifications that wait for the bus's answer, and every later one: a quitting program
  // does not wait for them.
  void cancel_notifications() { notifications_.close(); }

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

  const ShellConfig &config() const { return config_; }
  const PageCallHandler &page_call_handler() const { return on_page_call_; }
  // The bridge of an own page's window; null for other windows and unknown labels.
  PageBridge *page_bridge(std::string_view label) const;
  // The icon registered as tray `id`, as the tray host gets it; null for an unknown id.
  const QSystemTrayIcon *tray_icon(std::string_view id) const;
  // A diagnostic line on standard error, only when QUENLARK_SHELL_TRACE is set (tests and measurements).
  void trace(const QString &line) const;

 private:
  template <class R, class F>
  R on_ui(F &&f, R unavailable);
  QtWindow *find(std::string_view label) const;
  QWebEngineProfile *own_profile();
  QWebEngineProfile *web_profile();

  const ShellConfig config_;
  const PageCallHandler on_page_call_;
  bool accessory_ = false;
  bool tracing_ = false;
  std::map<std::string, QPointer<QtWindow>, std::less<>> windows_;
  struct Tray {
    std::unique_ptr<QSystemTrayIcon> icon;
    std::function<void(const TrayEvent &)> on_event;
    bool is_template = false;
  };
  std::map<std::string, Tray, std::less<>> trays_;
  QWebEngineProfile *own_profile_ = nullptr;
  QWebEngineProfile *web_profile_ = nullptr;
  SchemeHandler *scheme_handler_ = nullptr;
  QList<QNetworkCookie> web_cookies_;  // mirror of the persistent profile's cookie store
  // Calls of other threads: how many wait for the UI thread, and whether the shell still takes them.
  std::mutex calls_mutex_;
  std::condition_variable calls_done_;
  int calls_waiting_ = 0;
  bool closing_ = false;
  platform::CallGate notifications_;
};

}  // namespace shell
