/*
 * Decides whether a cookie goes with a request by testing domain, path and secure flag, where each
 * can refuse and an empty domain or path restricts nothing.
 */
#include "shell/qt/cookies.hpp"

namespace shell {

namespace {

bool domain_matches(const QString &cookie_domain, const QString &host) {
  if (cookie_domain.isEmpty()) return true;
  if (cookie_domain.startsWith('.')) return host == cookie_domain.mid(1) || host.endsWith(cookie_domain);
  return host == cookie_domain;
}

bool path_matches(const QString &cookie_path, const QString &request_path) {
  if (cookie_path.isEmpty() || cookie_path == "/") return true;
  if (!request_path.startsWith(cookie_path)) return false;
  // The prefix must end where a segment ends: "/app" covers "/app" and "/app/x" but not "/apple",
  // while "/app/" already ends at a boundary.
  return request_path.size() == cookie_path.size() || cookie_path.endsWith('/') ||
         request_path.at(cookie_path.size()) == '/';
}

}  // namespace

bool cookie_applies(const QNetworkCookie &cookie, const QUrl &address) {
  const QString path = address.path().isEmpty() ? QStringLiteral("/") : address.path();
  if (!domain_matches(cookie.domain(), address.host()) || !path_matches(cookie.path(), path)) return false;
  return !cookie.isSecure() || address.scheme() == QLatin1String("https");
}

}  // namespace shell
