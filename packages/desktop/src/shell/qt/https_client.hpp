#pragma once
// The HTTPS client of the program, on Qt Network with the platform's defaults.

#include <functional>

#include "platform/call_gate.hpp"
#include "shell/https_client.hpp"

namespace https {

class QtHttpsClient final : public Client {
 public:
  // `after_cancel` runs on the calling thread when cancel() cut its request short, before it answers: the
  // program parks its quitting task there, so that nothing acts on a failure only the quit caused.
  explicit QtHttpsClient(std::function<void()> after_cancel = {}) : after_cancel_(std::move(after_cancel)) {}

  // Blocks the calling thread while the request runs, with no time-out of its own; the calling thread's own
  // event loop carries it, so it may be called from any thread of a running QCoreApplication.
  std::expected<int, std::string> get(const std::string &url, const Headers &headers) override;

  // Cuts short the requests in flight and every later one: each answers a transport failure at once.
  // From any thread, for good: the program calls it when it quits.
  void cancel() { gate_.close(); }

 private:
  std::function<void()> after_cancel_;
  platform::CallGate gate_;
};

}  // namespace https
