#pragma once
// One window of the program: a web view that knows its label, and for the program's own pages the bridge
// object through which the page calls commands and shell operations (page_bridge.hpp).

#include <QObject>
#include <QString>
#include <QWebEngineView>
#include <functional>
#include <vector>

namespace shell {

class PageBridge;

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
  // Runs `script` in the window's page. Until the first page has been parsed (its own document, past the
  // scripts the profile adds at its creation), scripts wait, in order: before then a script lands in the
  // window's initial empty document, or in the new one ahead of the page bridge, and is lost.
  void evaluate(const QString &script);
  // Call once the page is set and before it loads.
  void hold_scripts_until_first_page();
  // Whether scripts run at once; asking starts a check of the page when scripts are held.
  bool page_ready();

 protected:
  bool event(QEvent *e) override;
  void closeEvent(QCloseEvent *e) override;

 private:
  void check_first_page();
  void first_page_ready();

  std::string label_;
  bool resizable_;
  bool closing_ = false;
  PageBridge *bridge_ = nullptr;
  std::vector<std::function<void()>> focus_lost_;
  bool first_page_ready_ = true;
  bool checking_ = false;
  unsigned checks_ = 0;
  std::vector<QString> waiting_scripts_;
};

}  // namespace shell
