#pragma once
// The object a page of our own sees as `bridge` over the web channel. It knows its window's label, so the
// page-capability rule is applied here, in one place, to every command and shell operation a page calls.

#include <QObject>
#include <QPointer>
#include <QString>

namespace shell {

class QtShell;
class QtWindow;

// Exposed to the page as `bridge` over the web channel (see the page module shell.js).
class PageBridge final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString label READ label CONSTANT)
 public:
  PageBridge(QtWindow *window, QtShell &shell);
  QString label() const;

  Q_INVOKABLE void invoke(double id, const QString &command, const QString &args_json);
  Q_INVOKABLE void shell(double id, const QString &operation, const QString &args_json);

 signals:
  void answered(double id, bool ok, const QString &text);
  void event(const QString &name, const QString &payload_json);

 public:
  // The signal's name is the one the pages listen to; QObject's event handler stays reachable beside it.
  using QObject::event;

 private:
  bool own_page() const;
  QPointer<QtWindow> window_;
  QtShell &shell_;
};

}  // namespace shell
