#pragma once
// The HTTPS client of the program, on Qt Network with the platform's defaults.

#include "shell/https_client.hpp"

namespace https {

class QtHttpsClient final : public Client {
 public:
  // Blocks the calling thread while the request runs; the calling thread's own event loop carries it, so
  // it may be called from any thread of a running QCoreApplication.
  std::expected<int, std::string> get(const std::string &url, const Headers &headers) override;
};

}  // namespace https
