/*
 * Carries a page's requests into the program and brings the answers back through one signal,
 * `answered`, matched to the request by the page's `id`. Both entry points first check the
 * window's label, the page's present address and the requested name. Commands then go through the
 * command table and may answer later from another thread, while shell operations run and answer
 * before the call returns. The window supplies the label and owns the bridge.
 */
#include "shell/qt_window.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "pages.hpp"
#include "shell/qt_shell.hpp"

namespace shell {

// The window is the QObject parent, so the bridge is deleted with it. `app` is kept as a reference
// to the caller's pointer: a value set there later is seen here, and that pointer must outlive the
// bridge.
PageBridge::PageBridge(QtWindow *window, QtShell &shell, const commands::CommandTable &table, App *&app)
    : QObject(window), window_(window), shell_(shell), table_(table), app_(app) {}

QString PageBridge::label() const { return window_ ? QString::fromStdString(window_->label()) : QString(); }

// Reads the address anew for each call, so a window that has moved to an outside page no longer
// counts as an own page.
bool PageBridge::own_page() const {
  return window_ && window_->page() != nullptr &&
         pages::is_own_page(window_->page()->url().toString().toStdString());
}

void PageBridge::invoke(double id, const QString &command, const QString &args_json) {
  const std::string name = command.toStdString();
  if (!pages::call_allowed(pages::CallKind::command, label().toStdString(), own_page(), name) ||
      app_ == nullptr) {
    emit answered(id, false, QStringLiteral("command %1 not allowed from this page").arg(command));
    return;
  }
  // With exceptions turned off, malformed text gives a discarded value instead of throwing through
  // the slot.
  auto args = nlohmann::json::parse(args_json.isEmpty() ? std::string("{}") : args_json.toStdString(),
                                    nullptr, false);
  if (args.is_discarded()) {
    emit answered(id, false, QStringLiteral("command `%1`: the arguments are not valid JSON").arg(command));
    return;
  }
  // Tested only inside the closure run on qApp's thread, where the window is deleted; a test on
  // the worker thread could be outdated before the signal is sent.
  QPointer<PageBridge> self(this);
  QtShell *shell = &shell_;
  const QString from = label();
  table_.dispatch(*app_, name, args, [self, id, shell, command, from](commands::Answer answer) {
    const bool ok = answer.has_value();
    // A text from outside (a cookie value, a file name) may carry bytes that are not UTF-8; they must not
    // turn an answer into an exception on the UI thread.
    const QString text = QString::fromStdString(
        ok ? answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : answer.error());
    // Asynchronous commands answer from a worker thread; the signal must leave from the UI thread, and only
    // while the window still exists.
    QMetaObject::invokeMethod(
        qApp,
        [self, id, ok, text, shell, command, from] {
          if (!self) return;  // the window closed meanwhile (and with the shell gone, nobody listens)
          shell->trace(QStringLiteral("command %1 from %2: %3").arg(command, from, ok ? "ok" : "error"));
          emit self->answered(id, ok, text);
        },
        Qt::AutoConnection);
  });
}

void PageBridge::shell(double id, const QString &operation, const QString &args_json) {
  const std::string op = operation.toStdString();
  if (!window_ ||
      !pages::call_allowed(pages::CallKind::shell_operation, label().toStdString(), own_page(), op)) {
    emit answered(
        id, false,
        QStringLiteral("%1 not allowed. Permissions associated with this command: none").arg(operation));
    return;
  }
  // Text that is not a JSON object becomes an empty object, and a missing or non-numeric field
  // reads as 0: {"width":300} asks `resize` for 300 by 0.
  const QJsonObject args = QJsonDocument::fromJson(args_json.toUtf8()).object();
  const std::string label = window_->label();
  auto reply = [&](const Status &s) {
    emit answered(id, s.has_value(),
                  s.has_value() ? QStringLiteral("null") : QString::fromStdString(s.error()));
  };
  // QJsonDocument holds only an object or array at its top, so any other value is wrapped and the
  // brackets cut off: true becomes [true], then true.
  auto reply_json = [&](const QJsonValue &v) {
    const QByteArray text =
        v.isObject() ? QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact)
                     : QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    emit answered(id, true, QString::fromUtf8(text));
  };
  const auto &config = shell_.config();
  if (op == "app.version") return reply_json(QString::fromStdString(config.version));
  if (op == "app.name") return reply_json(QString::fromStdString(config.product_name));
  if (op == "app.identifier") return reply_json(QString::fromStdString(config.identifier));
  if (op == "autostart.enable") return reply(shell_.enable_launch_at_login());
  if (op == "autostart.disable") return reply(shell_.disable_launch_at_login());
  if (op == "autostart.is_enabled") {
    const auto enabled = shell_.launch_at_login_enabled();
    if (!enabled) return reply(std::unexpected(enabled.error()));
    return reply_json(*enabled);
  }
  if (op == "window.show") return reply(shell_.show(label));
  if (op == "window.hide") return reply(shell_.hide(label));
  if (op == "window.close") return reply(shell_.close(label));
  if (op == "window.set_focus") return reply(shell_.focus(label));
  if (op == "window.set_size") {
    return reply(shell_.resize(label, args.value("width").toDouble(), args.value("height").toDouble()));
  }
  if (op == "window.set_position") {
    return reply(shell_.move_logical(label, {args.value("x").toDouble(), args.value("y").toDouble()}));
  }
  if (op == "window.inner_size") {
    return reply_json(QJsonObject{{"width", window_->width()}, {"height", window_->height()}});
  }
  // Granted but not served by this shell ("event.listen" is the event signal itself).
  emit answered(id, false, QStringLiteral("unsupported shell operation %1").arg(operation));
}

QtWindow::QtWindow(std::string label, bool resizable) : label_(std::move(label)), resizable_(resizable) {
  setAttribute(Qt::WA_DeleteOnClose);
}

// A fixed size binds the user but not the program: calling this again sets a new one.
void QtWindow::set_inner_size(int width, int height) {
  if (resizable_) {
    resize(width, height);
  } else {
    setFixedSize(width, height);
  }
}

bool QtWindow::event(QEvent *e) {
  if (e->type() == QEvent::WindowDeactivate) {
    for (const auto &handler : focus_lost_) handler();
  }
  return QWebEngineView::event(e);
}

void QtWindow::closeEvent(QCloseEvent *e) {
  // Set before the base class runs and never reset, so `closing()` is already true while the
  // window awaits deletion.
  closing_ = true;
  QWebEngineView::closeEvent(e);
}

}  // namespace shell
