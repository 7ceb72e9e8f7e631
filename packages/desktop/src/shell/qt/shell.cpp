/*
 * Runs the desktop shell's windows, tray icons, page events and outside-page cookies on Qt, and
 * offers them to callers on whatever thread they are. Operations that touch widgets pass through
 * on_ui, which runs them directly on the UI thread or posts them there and blocks the caller until
 * they are done. The window and tray maps, the profiles and the cookie list therefore need no
 * lock; the mutex guards the count of blocked callers and the closing flag. Shutdown sets that
 * flag, serves the callers already counted, then deletes windows before the profiles their pages
 * use.
 */
#include "shell/qt/shell.hpp"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <QUrl>
#include <QWebChannel>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/autostart.hpp"
#include "platform/notify.hpp"
#include "platform/placement.hpp"
#include "shell/pages.hpp"
#include "shell/qt/cookies.hpp"
#include "shell/qt/image.hpp"
#include "shell/qt/page_bridge.hpp"
#include "shell/qt/scheme.hpp"
#include "shell/qt/window.hpp"

namespace shell {

namespace {

// The length goes along because a string_view need not end in a null byte.
QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string missing_window(std::string_view label) { return "window not found: " + std::string(label); }
std::string missing_tray(std::string_view id) { return "tray icon not found: " + std::string(id); }
// The one answer for a call that comes after closing has begun or cannot be delivered. Methods
// whose result is not a Status reuse its text.
const Status UI_GONE = std::unexpected(std::string("the UI thread is not running"));

// Runs before any page script: Qt's channel client, then the promise that shell.js awaits.
const char *BRIDGE_BOOTSTRAP = R"JS(
(function () {
  if (window.quenlarkBridge) return;
  window.quenlarkBridge = new Promise(function (resolve) {
    function connect() {
      if (window.qt && window.qt.webChannelTransport) {
        new QWebChannel(window.qt.webChannelTransport, function (channel) { resolve(channel.objects.bridge); });
      } else {
        setTimeout(connect, 5);
      }
    }
    connect();
  });
})();
)JS";

}  // namespace

// The trace variable is looked up once, here; setting it later changes nothing, and a variable set
// to an empty value still turns tracing on.
QtShell::QtShell(ShellConfig config, PageCallHandler on_page_call)
    : config_(std::move(config)),
      on_page_call_(std::move(on_page_call)),
      tracing_(qEnvironmentVariableIsSet("QUENLARK_SHELL_TRACE")) {}

// A shutdown() made earlier does no harm here: the second pass finds empty maps, no waiting calls
// and null profiles.
QtShell::~QtShell() { shutdown(); }

// Must run on the UI thread: it dispatches calls posted to this object and deletes widgets.
void QtShell::shutdown() {
  std::unique_lock lock(calls_mutex_);
  // Set under the mutex that on_ui holds while it tests the flag and counts itself, so from here
  // on calls_waiting_ can only fall.
  closing_ = true;
  // Each counted caller is blocked until this thread runs its posted call, and the event loop may
  // already have ended, so the calls are dispatched by hand. The lock is released meanwhile
  // because a caller needs it to lower the count. The wait is timed because a caller may have
  // counted itself but not yet posted its call: nothing signals the posting, so the loop looks
  // again after 5 ms.
  while (calls_waiting_ > 0) {
    lock.unlock();
    serve_waiting_calls();
    lock.lock();
    calls_done_.wait_for(lock, std::chrono::milliseconds(5), [this] { return calls_waiting_ == 0; });
  }
  lock.unlock();
  // Taken out of the map first: a window's destruction removes its own entry.
  auto windows = std::move(windows_);
  // A moved-from map is valid but its content is unspecified; this makes it empty, so that the
  // handlers fired by the deletions below find no entry.
  windows_.clear();
  // An entry whose window is already gone yields null, and deleting null does nothing.
  for (auto &[label, w] : windows) delete w.data();
  // Windows closed earlier wait for their deferred deletion; it has to happen before the profiles go.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  trays_.clear();
  // Pages first, then their profiles: the engine refuses to release a profile that a page still uses.
  delete own_profile_;
  // Nulled so that a second shutdown, such as the destructor's, does not delete it again. The
  // scheme handler and request filter are its children and go with it.
  own_profile_ = nullptr;
  delete web_profile_;
  web_profile_ = nullptr;
}

void QtShell::trace(const QString &line) const {
  if (tracing_) std::fprintf(stderr, "[shell] %s\n", line.toUtf8().constData());
}

// Dispatches just the calls posted to this object, not paint, input or timer events, so that on_ui
// callers get their answers without a running event loop. Qt requires this on the thread the
// object lives in.
void QtShell::serve_waiting_calls() { QCoreApplication::sendPostedEvents(this, QEvent::MetaCall); }

// Runs f on the UI thread and returns its result, or `unavailable` when the shell is closing or
// the call cannot be delivered. A caller on another thread blocks meanwhile, so it must hold no
// lock that UI-thread code may want.
template <class R, class F>
R QtShell::on_ui(F &&f, R unavailable) {
  // A blocking queued call to one's own thread would deadlock, so f runs in place. This path does
  // not look at closing_: UI-thread code can still call in during shutdown.
  if (QThread::currentThread() == thread()) return f();
  {
    const std::lock_guard lock(calls_mutex_);
    if (closing_) return unavailable;
    // Testing the flag and counting happen under one lock: either shutdown sees this call and
    // serves it, or this call sees the flag and leaves.
    ++calls_waiting_;
  }
  // Filled by reference from the UI thread, which works because this frame stays blocked until the
  // posted call has run. It stays empty when closing_ was set between the count and the dispatch.
  std::optional<R> out;
  const bool delivered = QMetaObject::invokeMethod(
      this,
      [&] {
        // Only this thread sets closing_.
        if (!closing_) out.emplace(f());
      },
      Qt::BlockingQueuedConnection);
  {
    const std::lock_guard lock(calls_mutex_);
    --calls_waiting_;
  }
  calls_done_.notify_all();
  // Undelivered and refused look the same to the caller.
  if (!delivered || !out) return unavailable;
  return std::move(*out);
}

// Does not go through on_ui, so it belongs on the UI thread. Null for an unknown or closing label;
// the caller does not own the result.
PageBridge *QtShell::page_bridge(std::string_view label) const {
  const QtWindow *w = find(label);
  return w != nullptr ? w->bridge() : nullptr;
}

const QSystemTrayIcon *QtShell::tray_icon(std::string_view id) const {
  const auto it = trays_.find(id);
  return it != trays_.end() ? it->second.icon.get() : nullptr;
}

// A window that is closing counts as absent although its object still exists, so its label can be
// taken again before the deferred deletion. Reads the map without a lock, hence on the UI thread
// only.
QtWindow *QtShell::find(std::string_view label) const {
  const auto it = windows_.find(label);
  if (it == windows_.end() || it->second.isNull() || it->second->closing()) return nullptr;
  return it->second.data();
}

// Made when the first page of our own is built, then shared by the later ones.
QWebEngineProfile *QtShell::own_profile() {
  if (own_profile_ != nullptr) return own_profile_;
  // In memory only: our pages keep nothing between runs.
  own_profile_ = new QWebEngineProfile(this);
  // The same policy text goes to the handler, which puts it into HTML pages, and to the request
  // filter below, which takes its outside origins from it, so the two agree on what may be
  // reached.
  scheme_handler_ = new SchemeHandler(qs(config_.content_security_policy), own_profile_);
  own_profile_->installUrlSchemeHandler(pages::SCHEME, scheme_handler_);
  own_profile_->setUrlRequestInterceptor(
      new PageRequestFilter(pages::outside_origins(config_.content_security_policy), own_profile_));
  // Attached to the profile rather than to one page, so pages made with this profile get it each
  // time a document is created, reloads included. The channel client comes first in the source
  // because the bootstrap constructs a QWebChannel.
  QWebEngineScript script;
  script.setName(QStringLiteral("quenlark-bridge"));
  script.setSourceCode(QString::fromUtf8(web_channel_script()) + QString::fromUtf8(BRIDGE_BOOTSTRAP));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  // The page's own scripts run in the main world; in an isolated one they would not see
  // window.quenlarkBridge.
  script.setWorldId(QWebEngineScript::MainWorld);
  // Frames inside a page get no bridge promise.
  script.setRunsOnSubFrames(false);
  own_profile_->scripts()->insert(script);
  return own_profile_;
}

QWebEngineProfile *QtShell::web_profile() {
  if (web_profile_ != nullptr) return web_profile_;
  // One persistent profile for every outside page: the login window, the probe and the off-screen request
  // windows share its cookie store, and the session survives a restart.
  const QString root = QString::fromStdString(config_.web_profile_dir.string());
  // A profile with a storage name is kept on disk, unlike the unnamed one in own_profile().
  web_profile_ = new QWebEngineProfile(QStringLiteral("substack"), this);
  web_profile_->setPersistentStoragePath(root);
  web_profile_->setCachePath(root + QStringLiteral("/cache"));
  // Stores session cookies too, which would otherwise vanish when the program ends.
  web_profile_->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
  auto *store = web_profile_->cookieStore();
  // The cookie store reports through signals and has no call that returns its content, so a copy
  // is kept for cookies_for. An entry with the same name, domain and path is dropped first: a
  // cookie that changes from a to b leaves one entry, b.
  connect(store, &QWebEngineCookieStore::cookieAdded, this, [this](const QNetworkCookie &cookie) {
    web_cookies_.removeIf([&](const QNetworkCookie &c) { return c.hasSameIdentifier(cookie); });
    web_cookies_.append(cookie);
  });
  connect(store, &QWebEngineCookieStore::cookieRemoved, this, [this](const QNetworkCookie &cookie) {
    web_cookies_.removeIf([&](const QNetworkCookie &c) { return c.hasSameIdentifier(cookie); });
  });
  // Comes after the connections so that stored cookies arrive through cookieAdded. Loading is
  // asynchronous: right after this call the list may still be empty.
  store->loadAllCookies();
  return web_profile_;
}

// Builds the window, registers it under its label and starts the load. Success means the window
// exists, not that its page has loaded.
Status QtShell::build_window(const WindowOptions &o) {
  return on_ui<Status>(
      [&]() -> Status {
        if (find(o.label) != nullptr) {
          return std::unexpected("a window with the label `" + o.label + "` already exists");
        }
        auto *w = new QtWindow(o.label, o.resizable);
        // The flags are gathered first because setWindowFlags replaces the whole set, and applied
        // before show() because changing them hides a visible window.
        Qt::WindowFlags flags = accessory_ ? Qt::Tool : Qt::Window;
        if (!o.decorations) flags |= Qt::FramelessWindowHint;
        if (o.always_on_top) flags |= Qt::WindowStaysOnTopHint;
        w->setWindowFlags(flags);
        w->setWindowTitle(qs(o.title));
        if (!o.focused) w->setAttribute(Qt::WA_ShowWithoutActivating);
        if (o.transparent) w->setAttribute(Qt::WA_TranslucentBackground);

        QUrl url;
        // The kind decides both the profile and the bridge: a page of our own gets the in-memory
        // profile and a channel, an outside page gets the persistent profile and no way to call
        // the shell. The page is a child of the window, so it dies with it, before the profile.
        if (o.content.kind == WindowContent::Kind::app_page) {
          auto *page = new QWebEnginePage(own_profile(), w);
          auto *channel = new QWebChannel(page);
          auto *bridge = new PageBridge(w, *this);
          // The bootstrap script reads channel.objects.bridge, so this name must match it.
          channel->registerObject(QStringLiteral("bridge"), bridge);
          page->setWebChannel(channel);
          w->set_bridge(bridge);
          if (o.transparent) page->setBackgroundColor(Qt::transparent);
          // Qt WebEngine refuses navigator.clipboard.writeText by default, even after the user's click; the
          // statistics page writes its report that way. Reading stays refused (no paste).
          page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
          w->setPage(page);
          url = QUrl(qs(pages::page_url(o.content.target)));
        } else {
          w->setPage(new QWebEnginePage(web_profile(), w));
          url = QUrl(qs(o.content.target));
        }
        w->hold_scripts_until_first_page();
        // The window is not in the map yet, so deleting it here leaves the label free for another
        // attempt.
        if (!url.isValid()) {
          delete w;
          return std::unexpected("invalid address: " + o.content.target);
        }
        // Fractions are cut off: 300.9 becomes 300.
        w->set_inner_size(static_cast<int>(o.width), static_cast<int>(o.height));
        if (o.position) {
          w->move(static_cast<int>(o.position->x), static_cast<int>(o.position->y));
        } else if (o.centered) {
          if (const QScreen *screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            // Centred in the area that panels leave free. With an area of 1920 by 1040 at the
            // origin, center() is (959, 519), and a window of 800 by 600 goes to (559, 219).
            w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
          }
        }
        // May overwrite the entry of an earlier window with this label that is still closing.
        windows_[o.label] = w;
        // Removes the entry only if it is empty or still this window's. When a label is reused,
        // the old window may be destroyed after the new one was registered, and the new entry has
        // to survive that. The captured pointer is compared, never dereferenced.
        QObject::connect(w, &QObject::destroyed, this, [this, label = o.label, w] {
          const auto it = windows_.find(label);
          if (it != windows_.end() && (it->second.isNull() || it->second.data() == w)) windows_.erase(it);
        });
        QObject::connect(w, &QWebEngineView::loadFinished, this, [this, label = o.label](bool ok) {
          trace(QStringLiteral("window %1 loaded %2").arg(qs(label), ok ? "ok" : "with an error"));
        });
        // Only starts the load. A failure shows up in the trace above and is not returned. Hidden
        // windows load as well.
        w->load(url);
        if (o.visible) {
          w->show();
          if (o.focused) {
            w->raise();
            w->activateWindow();
          }
        }
        trace(QStringLiteral("window %1 built %2x%3 visible=%4")
                  .arg(qs(o.label))
                  .arg(o.width)
                  .arg(o.height)
                  .arg(o.visible ? "yes" : "no"));
        return {};
      },
      UI_GONE);
}

// False also when the UI thread can no longer answer.
bool QtShell::window_exists(std::string_view label) {
  return on_ui<bool>([&] { return find(label) != nullptr; }, false);
}

// Forms the whole body of a method that has a `label` parameter, and gives the statements passed
// in a non-null `w` on the UI thread. Semicolons may stand in the argument, but a comma outside
// parentheses would split it, even within braces.
#define WITH_WINDOW(body)                                                \
  return on_ui<Status>(                                                  \
      [&]() -> Status {                                                  \
        QtWindow *w = find(label);                                       \
        if (w == nullptr) return std::unexpected(missing_window(label)); \
        body;                                                            \
        return {};                                                       \
      },                                                                 \
      UI_GONE)

Status QtShell::show(std::string_view label) {
  WITH_WINDOW(w->show(); trace(QStringLiteral("window %1 shown").arg(qs(label))));
}

Status QtShell::hide(std::string_view label) {
  WITH_WINDOW(w->hide(); trace(QStringLiteral("window %1 hidden").arg(qs(label))));
}

Status QtShell::close(std::string_view label) {
  // The entry goes first, so code that runs during close() no longer finds the window and the
  // label is free at once. `w` was fetched before and stays valid. Shutdown then reaches such a
  // window through the deferred deletions, not through the map.
  WITH_WINDOW(windows_.erase(windows_.find(label)); w->close());
}

Status QtShell::focus(std::string_view label) { WITH_WINDOW(w->raise(); w->activateWindow()); }

Status QtShell::move_logical(std::string_view label, Point p) {
  WITH_WINDOW(w->move(static_cast<int>(p.x), static_cast<int>(p.y));
              trace(QStringLiteral("window %1 moved to %2,%3").arg(qs(label)).arg(w->x()).arg(w->y())));
}

// Qt moves windows in logical units, so the point is divided by the ratio of the screen the window
// is on before the move, else the primary screen's, else 1. At a ratio of 1.5, (300, 150) becomes
// (200, 100).
Status QtShell::move_physical(std::string_view label, Point p) {
  WITH_WINDOW({
    const QScreen *screen = w->screen() != nullptr ? w->screen() : QGuiApplication::primaryScreen();
    const double ratio = screen != nullptr ? screen->devicePixelRatio() : 1.0;
    w->move(static_cast<int>(p.x / ratio), static_cast<int>(p.y / ratio));
  });
}

Status QtShell::resize(std::string_view label, double width, double height) {
  WITH_WINDOW(w->set_inner_size(static_cast<int>(width), static_cast<int>(height)));
}

// Success means that the window was found and given the script; what the script returns or throws
// is not reported.
Status QtShell::evaluate_script(std::string_view label, std::string_view script) {
  WITH_WINDOW(w->evaluate(qs(script)));
}

Status QtShell::on_focus_lost(std::string_view label, std::function<void()> handler) {
  WITH_WINDOW(w->add_focus_lost(std::move(handler)));
}

#undef WITH_WINDOW

std::expected<bool, std::string> QtShell::is_visible(std::string_view label) {
  using R = std::expected<bool, std::string>;
  // UI_GONE is a Status and this result is not, so its text is wrapped anew; the queries below do
  // the same.
  return on_ui<R>(
      [&]() -> R {
        const QtWindow *w = find(label);
        if (w == nullptr) return std::unexpected(missing_window(label));
        // Qt's sense of visible: a shown window that others cover, or that is minimised, still
        // counts.
        return w->isVisible();
      },
      std::unexpected(UI_GONE.error()));
}

std::expected<Size, std::string> QtShell::inner_size(std::string_view label) {
  using R = std::expected<Size, std::string>;
  return on_ui<R>(
      [&]() -> R {
        const QtWindow *w = find(label);
        if (w == nullptr) return std::unexpected(missing_window(label));
        // Logical units without the window frame, the counterpart of resize().
        return Size{static_cast<double>(w->width()), static_cast<double>(w->height())};
      },
      std::unexpected(UI_GONE.error()));
}

std::expected<bool, std::string> QtShell::page_ready(std::string_view label) {
  using R = std::expected<bool, std::string>;
  return on_ui<R>(
      [&]() -> R {
        QtWindow *w = find(label);
        if (w == nullptr) return std::unexpected(missing_window(label));
        return w->page_ready();
      },
      std::unexpected(UI_GONE.error()));
}

std::expected<std::string, std::string> QtShell::current_url(std::string_view label) {
  using R = std::expected<std::string, std::string>;
  return on_ui<R>(
      [&]() -> R {
        const QtWindow *w = find(label);
        if (w == nullptr) return std::unexpected(missing_window(label));
        // Fully encoded: the pages answer through percent-encoded fragments that the caller decodes.
        return w->page()->url().toString(QUrl::FullyEncoded).toStdString();
      },
      std::unexpected(UI_GONE.error()));
}

// Answers from the list kept by web_profile(), without waiting for the engine. The label only
// selects the profile, so windows with outside pages give the same answer for the same address,
// whatever page they show.
std::expected<std::vector<Cookie>, std::string> QtShell::cookies_for(std::string_view label,
                                                                     std::string_view address) {
  using R = std::expected<std::vector<Cookie>, std::string>;
  return on_ui<R>(
      [&]() -> R {
        const QtWindow *w = find(label);
        if (w == nullptr) return std::unexpected(missing_window(label));
        // A page of our own gives an empty list rather than an error. The same holds before
        // web_profile_ exists, since no page can then be using it.
        if (w->page()->profile() != web_profile_) return std::vector<Cookie>{};
        const QUrl url(qs(address));
        // Cookies are matched by host, so an address without one, such as a bare path, is refused.
        if (!url.isValid() || url.host().isEmpty())
          return std::unexpected("invalid address: " + std::string(address));
        std::vector<Cookie> out;
        for (const auto &c : web_cookies_) {
          if (!cookie_applies(c, url)) continue;
          out.push_back({c.name().toStdString(), c.value().toStdString(), c.domain().toStdString(),
                         c.path().toStdString(), c.isSecure(), c.isHttpOnly()});
        }
        return out;
      },
      std::unexpected(UI_GONE.error()));
}

Status QtShell::build_tray(TrayOptions options) {
  return on_ui<Status>(
      [&]() -> Status {
        if (trays_.contains(options.id))
          return std::unexpected("tray icon `" + options.id + "` already exists");
        Tray tray;
        tray.icon = std::make_unique<QSystemTrayIcon>(QIcon(QPixmap::fromImage(to_qimage(options.image))));
        tray.icon->setToolTip(qs(options.tooltip));
        tray.on_event = std::move(options.on_event);
        tray.is_template = options.is_template;
        // A copy for the click handler, which outlives `options`.
        const std::string id = options.id;
        // The handler looks the tray up by id at each click, because `tray` here is a local that
        // is moved into the map below and a reference to it would dangle.
        QObject::connect(tray.icon.get(), &QSystemTrayIcon::activated, this,
                         [this, id](QSystemTrayIcon::ActivationReason reason) {
                           trace(QStringLiteral("tray %1 activated (%2)").arg(qs(id)).arg(int(reason)));
                           const auto it = trays_.find(id);
                           if (it == trays_.end() || !it->second.on_event) return;
                           TrayEvent e;
                           switch (reason) {
                             case QSystemTrayIcon::Trigger:
                               e.button = TrayEvent::Button::left;
                               break;
                             case QSystemTrayIcon::Context:
                               e.button = TrayEvent::Button::right;
                               break;
                             case QSystemTrayIcon::MiddleClick:
                               e.button = TrayEvent::Button::middle;
                               break;
                             // Only the kind is set; the button keeps its default, as the kind
                             // does for the single clicks above.
                             case QSystemTrayIcon::DoubleClick:
                               e.kind = TrayEvent::Kind::double_click;
                               break;
                             // Other reasons, such as Unknown, send no event.
                             default:
                               return;
                           }
                           // Tray hosts report no position; the pointer is where the click was. Scaled
                           // by the primary screen's ratio even over another screen, so that the receiver
                           // gets the logical position back by dividing by that one ratio.
                           const QPoint at = QCursor::pos();
                           const QScreen *primary = QGuiApplication::primaryScreen();
                           const double ratio =
                               physical_scale(primary != nullptr ? std::optional(primary->devicePixelRatio())
                                                                 : std::nullopt);
                           // With a ratio of 1.5, a pointer at (200, 100) is reported as (300,
                           // 150), and dividing by 1.5 gives (200, 100) back.
                           e.position = {at.x() * ratio, at.y() * ratio};
                           // Runs on the UI thread inside the click's signal, so a slow handler
                           // stalls every window.
                           it->second.on_event(e);
                         });
        // Without a tray host (a bare X server) the icon stays registered; Qt shows it once a host appears.
        tray.icon->show();
        trace(QStringLiteral("tray %1 registered (tray host %2)")
                  .arg(qs(id))
                  .arg(QSystemTrayIcon::isSystemTrayAvailable() ? "present" : "absent"));
        // The icon is held by pointer, so moving the entry leaves its address, and the connection
        // made above, intact.
        trays_.emplace(id, std::move(tray));
        return {};
      },
      UI_GONE);
}

bool QtShell::tray_exists(std::string_view id) {
  return on_ui<bool>([&] { return trays_.contains(id); }, false);
}

// The tray counterpart of WITH_WINDOW: needs an `id` parameter and gives the statements the map's
// own entry as `tray`, so that changes to it last.
#define WITH_TRAY(body)                                                   \
  return on_ui<Status>(                                                   \
      [&]() -> Status {                                                   \
        const auto it = trays_.find(id);                                  \
        if (it == trays_.end()) return std::unexpected(missing_tray(id)); \
        auto &tray = it->second;                                          \
        body;                                                             \
        return {};                                                        \
      },                                                                  \
      UI_GONE)

Status QtShell::set_tray_image(std::string_view id, const RgbaImage &image) {
  WITH_TRAY(tray.icon->setIcon(QIcon(QPixmap::fromImage(to_qimage(image)))));
}

// Template images are a macOS menu-bar notion; elsewhere the flag is only kept.
Status QtShell::set_tray_template(std::string_view id, bool is_template) {
  WITH_TRAY(tray.is_template = is_template);
}

Status QtShell::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
  WITH_TRAY(tray.icon->setToolTip(qs(tooltip));
            trace(QStringLiteral("tray %1 tooltip %2").arg(qs(id), qs(tooltip))));
}

#undef WITH_TRAY

// Sends the event to the pages that may listen and succeeds even when there is none.
Status QtShell::emit_event(std::string_view name, std::string_view payload_json) {
  return on_ui<Status>(
      [&]() -> Status {
        for (const auto &[label, w] : windows_) {
          // Outside pages have no bridge and are passed over, as are windows already destroyed.
          if (w.isNull() || w->bridge() == nullptr) continue;
          // Judged by the address the page shows now, not by how the window was built, since a
          // page can navigate.
          const bool own = pages::is_own_page(w->page()->url().toString().toStdString());
          if (!pages::call_allowed(pages::CallKind::shell_operation, label, own, "event.listen")) continue;
          emit w->bridge()->event(qs(name), qs(payload_json));
        }
        trace(QStringLiteral("event %1 %2").arg(qs(name), qs(payload_json)));
        return {};
      },
      UI_GONE);
}

// Runs on the caller's thread, as do the login-start methods below: they touch no widget.
Status QtShell::notify(std::string_view title, std::string_view body) {
  return platform::send_notification(config_.product_name, title, body, &notifications_);
}

// Registers the path this executable runs from. When that is unknown, the error is returned and
// autostart is left as it was. The three methods share config_.identifier, so disabling and
// querying concern the same entry.
Status QtShell::enable_launch_at_login() {
  auto exe = executable_path();
  if (!exe) return std::unexpected(exe.error());
  return platform::enable_autostart(config_.identifier, config_.product_name, *exe);
}

Status QtShell::disable_launch_at_login() { return platform::disable_autostart(config_.identifier); }

std::expected<bool, std::string> QtShell::launch_at_login_enabled() {
  return platform::autostart_enabled(config_.identifier);
}

Status QtShell::make_accessory() {
  return on_ui<Status>(
      [&]() -> Status {
        // Windows become tool windows (no taskbar entry) and closing the last one leaves the program running;
        // it ends only through quit_app.
        QApplication::setQuitOnLastWindowClosed(false);
        // Read when a window is built; windows that exist already keep their type.
        accessory_ = true;
        return {};
      },
      UI_GONE);
}

std::expected<std::filesystem::path, std::string> QtShell::resource_dir() {
  // An installed tree keeps its resources in share/quenlark-desktop beside bin/.
  const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../share/quenlark-desktop");
  // Checked before canonicalPath(), which gives an empty string for a missing folder; on success
  // it also resolves the ".." and symbolic links.
  if (!QFileInfo(dir).isDir())
    return std::unexpected(std::string("no resource folder beside the executable"));
  return std::filesystem::path(QDir(dir).canonicalPath().toStdString());
}

std::expected<std::filesystem::path, std::string> QtShell::executable_path() {
  const QString path = QCoreApplication::applicationFilePath();
  if (path.isEmpty()) return std::unexpected(std::string("the executable's path is unknown"));
  return std::filesystem::path(path.toStdString());
}

// No value either when there is no screen or when the UI thread is gone.
std::optional<double> QtShell::primary_monitor_scale() {
  return on_ui<std::optional<double>>(
      []() -> std::optional<double> {
        const QScreen *screen = QGuiApplication::primaryScreen();
        if (screen == nullptr) return std::nullopt;
        return screen->devicePixelRatio();
      },
      std::nullopt);
}

std::optional<Rect> QtShell::available_area(Point point) {
  return on_ui<std::optional<Rect>>(
      [&]() -> std::optional<Rect> {
        const auto rect = [](const QRect &r) {
          return Rect{static_cast<double>(r.x()), static_cast<double>(r.y()), static_cast<double>(r.width()),
                      static_cast<double>(r.height())};
        };
        std::vector<platform::Screen> screens;
        // Each screen passes its full area and the part that panels leave free, both in Qt's
        // logical coordinates, so `point` has to be in those too.
        for (const QScreen *screen : QGuiApplication::screens())
          screens.push_back({rect(screen->geometry()), rect(screen->availableGeometry())});
        return platform::available_area_at(point, screens);
      },
      std::nullopt);
}

// Queued, not blocking: a caller on any thread goes on at once, and on the UI thread the running
// handler finishes before the loop ends. Success means the request was posted.
Status QtShell::exit(int status) {
  if (qApp == nullptr) return UI_GONE;
  const bool queued = QMetaObject::invokeMethod(
      qApp, [status] { QCoreApplication::exit(status); }, Qt::QueuedConnection);
  if (!queued) return UI_GONE;
  return {};
}

}  // namespace shell
