#pragma once
// Serves the program's own pages from quenlark://localhost/, out of the files embedded at build time.

#include <QByteArray>
#include <QString>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// Registers the scheme with the web engine; must run before the application object exists.
void register_page_scheme();

// The bytes and type that answer a request path, after the fallbacks; none when nothing answers.
struct Asset {
  QByteArray body;
  QString mime;
};
std::optional<Asset> load_asset(const QString &request_path, const QString &content_security_policy);

// Qt's web-channel client, which the shell injects into its own pages.
QByteArray web_channel_script();

class SchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  SchemeHandler(QString content_security_policy, QObject *parent);
  void requestStarted(QWebEngineUrlRequestJob *job) override;

 private:
  QString policy_;
};

// The fence around our pages' profile: each request leaves only for our own scheme or an outside origin that
// the pages' policy admits. The policy alone would leave top-level navigations open.
class PageRequestFilter final : public QWebEngineUrlRequestInterceptor {
  Q_OBJECT
 public:
  PageRequestFilter(std::vector<std::string> remote_origins, QObject *parent);
  void interceptRequest(QWebEngineUrlRequestInfo &info) override;

 private:
  std::vector<std::string> remote_origins_;
};

}  // namespace shell
