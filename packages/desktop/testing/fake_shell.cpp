/*
 * Plays a desktop shell in memory: windows, trays and scripted answers sit behind one mutex, and
 * the operations read or change them. Operations that go through record are logged first and may
 * end there with a scripted failure, before they touch any state. A script passes from
 * evaluate_script through run_page_handler to the page handler, whose answer becomes the fragment
 * that current_url reports; for a late page it waits until page_ready finds the page. Callbacks
 * are copied under the lock and run after its release, since they may call the shell again and the
 * mutex is not recursive.
 */
#include "testing/fake_shell.hpp"

#include <algorithm>
#include <utility>

namespace shell {

namespace {
std::string missing_window(std::string_view label) { return "window not found: " + std::string(label); }
std::string missing_tray(std::string_view id) { return "tray icon not found: " + std::string(id); }
}  // namespace

// Entries add up and record takes the first match, so a later one does not override an earlier
// one. After fail("show", "a") and fail("show", "b", "main"), showing "main" still answers "a"
// until clear_failures.
void FakeShell::fail(const std::string &operation, const std::string &error, const std::string &label) {
  std::lock_guard lock(mutex_);
  failures_.push_back({operation, {label, error}});
}

void FakeShell::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

// Kept by label rather than in the window, so it can be set before the window is built and
// survives its closing.
void FakeShell::set_page_handler(const std::string &label, PageHandler handler) {
  std::lock_guard lock(mutex_);
  page_handlers_[label] = std::move(handler);
}

// Replaces everything from the first "#": "page#old" with "new" becomes "page#new". Without a "#",
// find gives npos and the whole address is kept. It locks mutex_ itself, so a caller must not hold
// it.
void FakeShell::set_fragment(const std::string &label, const std::string &fragment) {
  std::lock_guard lock(mutex_);
  if (auto *w = find(label)) w->url = w->url.substr(0, w->url.find('#')) + "#" + fragment;
}

// build_window copies this number into the new window; 0 means the page is there from the start.
void FakeShell::set_page_late(const std::string &label, std::uint32_t asks) {
  std::lock_guard lock(mutex_);
  late_pages_[label] = asks;
}

// Cookies live in the window: set them after build_window, as an unknown label is ignored and
// closing the window drops them.
void FakeShell::set_cookies(const std::string &label, std::vector<Cookie> cookies) {
  std::lock_guard lock(mutex_);
  if (auto *w = find(label)) w->cookies = std::move(cookies);
}

void FakeShell::set_scale(std::optional<double> scale) {
  std::lock_guard lock(mutex_);
  scale_ = scale;
}

void FakeShell::set_screens(std::vector<Screen> screens) {
  std::lock_guard lock(mutex_);
  screens_ = std::move(screens);
}

void FakeShell::set_resource_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(mutex_);
  resource_dir_ = std::move(dir);
}

void FakeShell::set_executable_path(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  executable_path_ = std::move(path);
}

// Runs the tray's handler on the calling thread, so its effects can be inspected on return. An
// unknown id does nothing.
void FakeShell::click_tray(const std::string &id, const TrayEvent &event) {
  std::function<void(const TrayEvent &)> handler;
  {
    std::lock_guard lock(mutex_);
    const auto it = trays_.find(id);
    if (it == trays_.end()) return;
    // Copied so the call happens unlocked; a handler that asks is_visible or show would otherwise
    // deadlock on mutex_.
    handler = it->second.on_event;
  }
  // Trays may be built without a handler, and calling an empty std::function throws.
  if (handler) handler(event);
}

// Clears the focus flag before the handlers run, and runs them even if the window had no focus.
// Visibility changes only if a handler hides the window.
void FakeShell::lose_focus(const std::string &label) {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    auto *w = find(label);
    if (w == nullptr) return;
    w->focused = false;
    const auto it = focus_handlers_.find(label);
    // A copy of the list, so a handler may close the window or register another handler during the
    // loop.
    if (it != focus_handlers_.end()) handlers = it->second;
  }
  for (auto &h : handlers) h();
}

// Unlike close, this is no request by the program: it is not in calls() and cannot be made to
// fail. The focus handlers go too, so a rebuilt window starts without them.
void FakeShell::user_close(const std::string &label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
  focus_handlers_.erase(label);
}

// A snapshot: later operations do not show in the returned copy.
std::optional<FakeWindow> FakeShell::window(const std::string &label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

// Labels come in the map's sorted order, not in the order the windows were built.
std::vector<std::string> FakeShell::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto &[label, w] : windows_) labels.push_back(label);
  return labels;
}

std::optional<TrayOptions> FakeShell::tray(const std::string &id) const {
  std::lock_guard lock(mutex_);
  const auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeShell::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<FakeShell::Event> FakeShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<FakeShell::Notification> FakeShell::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::optional<int> FakeShell::exit_status() const {
  std::lock_guard lock(mutex_);
  return exit_status_;
}

bool FakeShell::accessory() const {
  std::lock_guard lock(mutex_);
  return accessory_;
}

// Logs before looking for a failure, so failed attempts appear in calls() as well, for example as
// "show main". For an operation recorded without a label, only failures with an empty label match.
std::optional<std::string> FakeShell::record(std::string_view operation, std::string_view label) {
  calls_.push_back(label.empty() ? std::string(operation)
                                 : std::string(operation) + " " + std::string(label));
  for (const auto &[op, rest] : failures_) {
    if (op == operation && (rest.first.empty() || rest.first == label)) return rest.second;
  }
  return std::nullopt;
}

// Caller holds mutex_. The pointer stays valid while other windows come and go, but not once this
// one is erased.
FakeWindow *FakeShell::find(std::string_view label) {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

Status FakeShell::build_window(const WindowOptions &options) {
  std::lock_guard lock(mutex_);
  if (auto err = record("build_window", options.label)) return std::unexpected(*err);
  // Checked after the scripted failure, so that one wins. The existing window is left untouched.
  if (windows_.contains(options.label)) {
    return std::unexpected("a window with the label `" + options.label + "` already exists");
  }
  FakeWindow w;
  w.options = options;
  w.url = options.content.kind == WindowContent::Kind::app_page
              ? "quenlark://localhost/" + options.content.target
              : options.content.target;
  w.visible = options.visible;
  // A window built hidden starts without focus, whatever the options ask.
  w.focused = options.visible && options.focused;
  w.logical_position = options.position;
  // The entry stays in late_pages_, so a window rebuilt under this label is late again.
  if (const auto late = late_pages_.find(options.label); late != late_pages_.end())
    w.page_late_by = late->second;
  w.width = options.width;
  w.height = options.height;
  windows_.emplace(options.label, std::move(w));
  return {};
}

bool FakeShell::window_exists(std::string_view label) {
  std::lock_guard lock(mutex_);
  return find(label) != nullptr;
}

// Opens a window operation: lock, log, scripted failure, then lookup, so a call on a missing
// window is still logged. It leaves `w` non-null and holds the lock to the end of the enclosing
// scope. It expects a parameter named `label`.
#define FAKE_WINDOW_OP(op)                                        \
  std::lock_guard lock(mutex_);                                   \
  if (auto err = record(op, label)) return std::unexpected(*err); \
  auto *w = find(label);                                          \
  if (w == nullptr) return std::unexpected(missing_window(label))

Status FakeShell::show(std::string_view label) {
  FAKE_WINDOW_OP("show");
  w->visible = true;
  return {};
}

// Drops the focus flag without running the focus handlers; those run only through lose_focus.
Status FakeShell::hide(std::string_view label) {
  FAKE_WINDOW_OP("hide");
  w->visible = false;
  w->focused = false;
  return {};
}

Status FakeShell::close(std::string_view label) {
  FAKE_WINDOW_OP("close");
  // The macro has found the window, so the iterator is not end(), which erase must not receive.
  // `w` dangles from here on.
  windows_.erase(windows_.find(label));
  focus_handlers_.erase(std::string(label));
  return {};
}

// Sets the flag on this window alone: others keep theirs, and a hidden window is not shown by it.
Status FakeShell::focus(std::string_view label) {
  FAKE_WINDOW_OP("focus");
  w->focused = true;
  return {};
}

std::expected<bool, std::string> FakeShell::is_visible(std::string_view label) {
  FAKE_WINDOW_OP("is_visible");
  return w->visible;
}

Status FakeShell::move_logical(std::string_view label, Point position) {
  FAKE_WINDOW_OP("move_logical");
  w->logical_position = position;
  return {};
}

// Stored apart from the logical position with no conversion by the scale, so a test can tell which
// kind of move was asked for.
Status FakeShell::move_physical(std::string_view label, Point position) {
  FAKE_WINDOW_OP("move_physical");
  w->physical_position = position;
  return {};
}

Status FakeShell::resize(std::string_view label, double width, double height) {
  FAKE_WINDOW_OP("resize");
  w->width = width;
  w->height = height;
  return {};
}

std::expected<Size, std::string> FakeShell::inner_size(std::string_view label) {
  FAKE_WINDOW_OP("inner_size");
  return Size{w->width, w->height};
}

Status FakeShell::evaluate_script(std::string_view label, std::string_view script) {
  {
    // The inner block ends the macro's lock before run_page_handler, which takes the same mutex.
    FAKE_WINDOW_OP("evaluate_script");
    w->scripts.emplace_back(script);
    // As the engine does for a page still on its way: the script waits for it.
    if (w->page_late_by > 0) {
      // The script is now in both lists: `scripts` records the request and `held_scripts` what
      // still has to run. The caller gets success although no handler has seen it yet.
      w->held_scripts.emplace_back(script);
      return {};
    }
  }
  run_page_handler(label, script);
  return {};
}

// Call without mutex_: the lookup and set_fragment each take it, and the handler in between runs
// unlocked. If the handler closes its window, set_fragment finds nothing and the answer is
// dropped.
void FakeShell::run_page_handler(std::string_view label, std::string_view script) {
  PageHandler handler;
  {
    std::lock_guard lock(mutex_);
    const auto it = page_handlers_.find(label);
    if (it != page_handlers_.end()) handler = it->second;
  }
  if (handler) {
    if (auto fragment = handler(std::string(script))) set_fragment(std::string(label), *fragment);
  }
}

// Not among calls(): a question, asked before every script. The late page arrives at the ask that finds
// it, and the scripts held for it run then.
std::expected<bool, std::string> FakeShell::page_ready(std::string_view label) {
  std::vector<std::string> held;
  {
    std::lock_guard lock(mutex_);
    auto *w = find(label);
    if (w == nullptr) return std::unexpected(missing_window(label));
    // With page_late_by at 2, the first ask lowers it to 1 and answers false; the second lowers it
    // to 0 and goes on. The first test keeps the unsigned counter from wrapping below 0 on later
    // asks.
    if (w->page_late_by > 0 && --w->page_late_by > 0) return false;
    // Emptied as it is taken, so each held script runs once, in the order it was evaluated.
    held = std::exchange(w->held_scripts, {});
  }
  for (const auto &script : held) run_page_handler(label, script);
  return true;
}

std::expected<std::string, std::string> FakeShell::current_url(std::string_view label) {
  FAKE_WINDOW_OP("current_url");
  return w->url;
}

// The address is ignored: whatever was given to set_cookies is returned for any address.
std::expected<std::vector<Cookie>, std::string> FakeShell::cookies_for(std::string_view label,
                                                                       std::string_view /*address*/) {
  FAKE_WINDOW_OP("cookies_for");
  return w->cookies;
}

Status FakeShell::on_focus_lost(std::string_view label, std::function<void()> handler) {
  FAKE_WINDOW_OP("on_focus_lost");
  (void)w;
  // Handlers add up and lose_focus runs them in this order; registering again does not replace the
  // earlier one.
  focus_handlers_[std::string(label)].push_back(std::move(handler));
  return {};
}

#undef FAKE_WINDOW_OP

// The tray counterpart of FAKE_WINDOW_OP, for a parameter named `id`. Its local `tray` refers to
// the stored options, so assignments change what tray() later returns, and it hides that method
// inside the operation.
#define FAKE_TRAY_OP(op)                                            \
  std::lock_guard lock(mutex_);                                     \
  if (auto err = record(op, id)) return std::unexpected(*err);      \
  const auto it = trays_.find(id);                                  \
  if (it == trays_.end()) return std::unexpected(missing_tray(id)); \
  auto &tray = it->second

Status FakeShell::build_tray(TrayOptions options) {
  std::lock_guard lock(mutex_);
  if (auto err = record("build_tray", options.id)) return std::unexpected(*err);
  // Copied first, because the next line moves the options away. An existing tray with this id is
  // replaced, where build_window would refuse a duplicate.
  const std::string id = options.id;
  trays_[id] = std::move(options);
  return {};
}

bool FakeShell::tray_exists(std::string_view id) {
  std::lock_guard lock(mutex_);
  return trays_.contains(id);
}

Status FakeShell::set_tray_image(std::string_view id, const RgbaImage &image) {
  FAKE_TRAY_OP("set_tray_image");
  tray.image = image;
  return {};
}

Status FakeShell::set_tray_template(std::string_view id, bool is_template) {
  FAKE_TRAY_OP("set_tray_template");
  tray.is_template = is_template;
  return {};
}

Status FakeShell::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
  FAKE_TRAY_OP("set_tray_tooltip");
  tray.tooltip = std::string(tooltip);
  return {};
}

#undef FAKE_TRAY_OP

// The event name takes the label's place in record, so fail can target a single event. The payload
// is kept as text and not parsed.
Status FakeShell::emit_event(std::string_view name, std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  if (auto err = record("emit_event", name)) return std::unexpected(*err);
  events_.push_back({std::string(name), std::string(payload_json)});
  return {};
}

// Recorded without the title: a failure scripted with a label does not match here.
Status FakeShell::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  if (auto err = record("notify")) return std::unexpected(*err);
  notifications_.push_back({std::string(title), std::string(body)});
  return {};
}

// A scripted failure returns before the flag changes, so launch_at_login_enabled keeps its former
// answer, false at first.
Status FakeShell::enable_launch_at_login() {
  std::lock_guard lock(mutex_);
  if (auto err = record("enable_launch_at_login")) return std::unexpected(*err);
  launch_at_login_ = true;
  return {};
}

Status FakeShell::disable_launch_at_login() {
  std::lock_guard lock(mutex_);
  if (auto err = record("disable_launch_at_login")) return std::unexpected(*err);
  launch_at_login_ = false;
  return {};
}

std::expected<bool, std::string> FakeShell::launch_at_login_enabled() {
  std::lock_guard lock(mutex_);
  if (auto err = record("launch_at_login_enabled")) return std::unexpected(*err);
  return launch_at_login_;
}

Status FakeShell::make_accessory() {
  std::lock_guard lock(mutex_);
  if (auto err = record("make_accessory")) return std::unexpected(*err);
  accessory_ = true;
  return {};
}

// Fails in two ways: with the scripted error, or with a fixed text while no folder is set, as at
// the start.
std::expected<std::filesystem::path, std::string> FakeShell::resource_dir() {
  std::lock_guard lock(mutex_);
  if (auto err = record("resource_dir")) return std::unexpected(*err);
  if (!resource_dir_) return std::unexpected(std::string("no resource folder"));
  return *resource_dir_;
}

std::expected<std::filesystem::path, std::string> FakeShell::executable_path() {
  std::lock_guard lock(mutex_);
  if (auto err = record("executable_path")) return std::unexpected(*err);
  if (!executable_path_) return std::unexpected(std::string("no executable path"));
  return *executable_path_;
}

// The result has no room for an error text, so record only logs here; set_scale with nullopt makes
// the scale unknown.
std::optional<double> FakeShell::primary_monitor_scale() {
  std::lock_guard lock(mutex_);
  record("primary_monitor_scale");
  return scale_;
}

// Logged without the point, and record's answer is not used; the result depends on set_screens
// alone.
std::optional<Rect> FakeShell::available_area(Point point) {
  std::lock_guard lock(mutex_);
  record("available_area");
  return platform::available_area_at(point, screens_);
}

// Only stores the status and returns, so the test process goes on; a second call overwrites the
// first status.
Status FakeShell::exit(int status) {
  std::lock_guard lock(mutex_);
  if (auto err = record("exit")) return std::unexpected(*err);
  exit_status_ = status;
  return {};
}

}  // namespace shell
