#pragma once
// The one request to Substack that runs outside a web view, the direct session check, goes through this
// seam: the program's client is QtHttpsClient (shell/qt/https_client.*), tests script their own.

#include <expected>
#include <map>
#include <string>

namespace https {

// Header name to value; at most one value per name.
using Headers = std::map<std::string, std::string>;

class Client {
 public:
  virtual ~Client() = default;
  // Sends GET to `url` with `headers` and the client's defaults, and answers the HTTP status without
  // reading the body, or the transport failure's message. Each call is a client of its own: no connection,
  // cookie or setting is shared between calls.
  virtual std::expected<int, std::string> get(const std::string &url, const Headers &headers) = 0;
};

}  // namespace https
