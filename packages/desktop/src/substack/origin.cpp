/*
 * Supplies the one origin that page addresses and the host name are both derived from, so the two
 * cannot disagree.
 */
#include "substack/origin.hpp"

#include <cstdlib>

namespace substack {

std::string web_origin() {
#ifdef QUENLARK_ORIGIN_FROM_ENV
  // An empty variable counts as unset and leaves the compiled-in origin in force.
  if (const char *from_env = std::getenv("QUENLARK_SUBSTACK_ORIGIN");
      from_env != nullptr && *from_env != '\0') {
    std::string origin = from_env;
    while (origin.ends_with('/')) origin.pop_back();
    return origin;
  }
#endif
  return std::string(DEFAULT_ORIGIN);
}

std::string web_url(std::string_view path) { return web_origin() + std::string(path); }

std::string web_host() {
  const std::string origin = web_origin();
  std::string_view rest = origin;
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // An IPv6 host contains colons itself, so it is cut at its bracket, not at the port colon:
  // "[::1]:8080" gives "[::1]".
  if (rest.starts_with('[')) return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace substack
