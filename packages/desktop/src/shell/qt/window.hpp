#pragma once
// One window of the program: a web view that knows its label, and for the program's own pages the bridge
// object through which the page calls commands and shell operations (page_bridge.hpp).

#include <QObject>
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
