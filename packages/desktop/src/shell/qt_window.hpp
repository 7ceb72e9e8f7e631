#pragma once
// One window of the program: a web view that knows its label, and for the program's own pages the bridge
// object through which the page calls commands and shell operations.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebEngineView>
#include <functional>
#include <vector>

#include "shell/app.hpp"

namespace commands {
class CommandTable;
}

namespace shell {

class QtShell;
class QtWindow;

// Exposed to the page as `bridge` over the web channel (see the page module shell.js).
class PageBridge final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString label READ label CONSTANT)
 public:
  PageBridge(QtWindow *window, QtShell &shell, const commands::CommandTable &table, App *&app);
  QString label() const;

  Q_INVOKABLE void invoke(double id, const QString &command, const QString &args_json);
  Q_INVOKABLE void shell(double id, const QString &operation, const QString &args_json);

 signals:
  void answered(double id, bool ok, const QString &text);
  void event(const QString &name, const QString &payload_json);

 private:
  bool own_page() const;
  QPointer<QtWindow> window_;
  QtShell &shell_;
  const commands::CommandTable &table_;
  App *&app_;
};

class QtWindow final : public QWebEngineView {
  Q_OBJECT
 public:
  QtWindow(std::string label, bool resizable);

  const std::string &label() const { return label_; }
  bool resizable() const { return resizable_; }
  bool closing() const { return closing_; }
  PageBridge *bridge() const { return bridge_; }
  void set_bridge(PageBridge *bridge) { bridge_ = bridge; }
  void add_focus_lost(std::function<void()> handler) { focus_lost_.push_back(std::move(handler)); }
  void set_inner_size(int width, int height);

 protected:
  bool event(QEvent *e) override;
  void closeEvent(QCloseEvent *e) override;

 private:
  std::string label_;
  bool resizable_;
  bool closing_ = false;
  PageBridge *bridge_ = nullptr;
  std::vector<std::function<void()>> focus_lost_;
};

}  // namespace shell
