/*
 * Carries calls from a web page to the program and sends each result back as an "answered" signal
 * bearing the id the page gave. Program commands go to the shell's registered handler, which may
 * answer later and from another thread; shell operations run at once, on the calling window only.
 * Both paths first check the address the window shows at that moment, so a page that has navigated
 * elsewhere loses its access. A refused call is answered as a failure too, so the page is not left
 * waiting.
 */
#include "shell/qt/page_bridge.hpp"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebEnginePage>

#include "shell/pages.hpp"
#include "shell/qt/shell.hpp"
#include "shell/qt/window.hpp"

namespace shell {

PageBridge::PageBridge(QtWindow *window, QtShell &shell) : QObject(window), window_(window), shell_(shell) {}

QString PageBridge::label() const { return window_ ? QString::fromStdString(window_->label()) : QString(); }

bool PageBridge::own_page() const {
  // Read from the page at each call and not remembered, because the same window can load another
  // address later.
  return window_ && window_->page() != nullptr &&
         pages::is_own_page(window_->page()->url().toString().toStdString());
}

void PageBridge::invoke(double id, const QString &command, const QString &args_json) {
  const std::string name = command.toStdString();
  const auto &handler = shell_.page_call_handler();
  if (!pages::call_allowed(pages::CallKind::command, label().toStdString(), own_page(), name) || !handler) {
    emit answered(id, false, QStringLiteral("command %1 not allowed from this page").arg(command));
    return;
  }
  // The answer may arrive after the window has destroyed this object, so the callback holds a
  // guarded pointer that turns null then. The label is copied for the same reason.
  QPointer<PageBridge> self(this);
  QtShell *shell = &shell_;
  const QString from = label();
  handler(name, args_json.toStdString(), [self, id, shell, command, from](bool ok, std::string answer) {
    const QString text = QString::fromStdString(answer);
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
  const auto granted = pages::granted_operation(op);
  if (!window_ || !granted ||
      !pages::call_allowed(pages::CallKind::shell_operation, label().toStdString(), own_page(), op)) {
    emit answered(
        id, false,
        QStringLiteral("%1 not allowed. Permissions associated with this command: none").arg(operation));
    return;
  }
  // Text that is not a JSON object gives an empty one, and a missing or non-numeric member then
  // reads as 0.
  const QJsonObject args = QJsonDocument::fromJson(args_json.toUtf8()).object();
  const std::string label = window_->label();
  // Success without a value answers the JSON text "null"; a failure answers the bare error
  // message, which is not JSON.
  auto reply = [&](const Status &s) {
    emit answered(id, s.has_value(),
                  s.has_value() ? QStringLiteral("null") : QString::fromStdString(s.error()));
  };
  auto reply_json = [&](const QJsonValue &v) {
    // A document holds only an object or an array, so a plain value is wrapped and the brackets
    // cut off again: true becomes "[true]", then "true".
    const QByteArray text =
        v.isObject() ? QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact)
                     : QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    emit answered(id, true, QString::fromUtf8(text));
  };
  const auto &config = shell_.config();
  using Op = pages::ShellOperation;
  switch (*granted) {
    case Op::app_version:
      return reply_json(QString::fromStdString(config.version));
    case Op::app_name:
      return reply_json(QString::fromStdString(config.product_name));
    case Op::app_identifier:
      return reply_json(QString::fromStdString(config.identifier));
    case Op::autostart_enable:
      return reply(shell_.enable_launch_at_login());
    case Op::autostart_disable:
      return reply(shell_.disable_launch_at_login());
    case Op::autostart_is_enabled: {
      const auto enabled = shell_.launch_at_login_enabled();
      if (!enabled) return reply(std::unexpected(enabled.error()));
      return reply_json(*enabled);
    }
    case Op::window_show:
      return reply(shell_.show(label));
    case Op::window_hide:
      return reply(shell_.hide(label));
    case Op::window_close:
      return reply(shell_.close(label));
    case Op::window_set_focus:
      return reply(shell_.focus(label));
    case Op::window_set_size:
      return reply(shell_.resize(label, args.value("width").toDouble(), args.value("height").toDouble()));
    case Op::window_set_position:
      return reply(shell_.move_logical(label, {args.value("x").toDouble(), args.value("y").toDouble()}));
    case Op::window_inner_size: {
      const auto size = shell_.inner_size(label);
      if (!size) return reply(std::unexpected(size.error()));
      return reply_json(QJsonObject{{"width", size->width}, {"height", size->height}});
    }
    case Op::event_listen:
      // The name passes the grant check above, yet calling it as an operation ends in the
      // "unsupported" answer below.
      break;  // the event signal itself, no call
  }
  emit answered(id, false, QStringLiteral("unsupported shell operation %1").arg(operation));
}

}  // namespace shell
