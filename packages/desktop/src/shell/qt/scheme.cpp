#include "shell/qt/scheme.hpp"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "shell/pages.hpp"

namespace shell {

namespace {
// The embedded pages live below this resource prefix, with their paths from the web folder.
const QString PAGES_ROOT = QStringLiteral(":/web");
const QString CHANNEL_SCRIPT_PATH = QStringLiteral("/qwebchannel.js");
}  // namespace

void register_page_scheme() {
  QWebEngineUrlScheme scheme(pages::SCHEME);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure: pages get a secure context. Not local: the engine denies local content every remote request,
  // the font service's too, which the pages' policy admits. Outside pages still cannot load ours, since only
  // our pages' profile serves the scheme, and its request filter keeps our pages from reaching anything else.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QByteArray web_channel_script() {
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

std::optional<Asset> load_asset(const QString &request_path, const QString &content_security_policy) {
  if (request_path == CHANNEL_SCRIPT_PATH && !QFile::exists(PAGES_ROOT + CHANNEL_SCRIPT_PATH)) {
    return Asset{web_channel_script(), QStringLiteral("text/javascript")};
  }
  // ".." cannot leave the resource root: QUrl has already resolved dot segments.
  const auto resolved = pages::resolve_asset(request_path.toStdString(), [](const std::string &path) {
    const QString file = PAGES_ROOT + QString::fromStdString(path);
    return QFile::exists(file) && !QFileInfo(file).isDir();
  });
  if (!resolved) return std::nullopt;
  QFile file(PAGES_ROOT + QString::fromStdString(*resolved));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray body = file.readAll();
  const std::string mime = pages::mime_type_for(*resolved);
  if (mime == "text/html") {
    body = QByteArray::fromStdString(
        pages::inject_content_security_policy(body.toStdString(), content_security_policy.toStdString()));
  }
  return Asset{body, QString::fromStdString(mime)};
}

SchemeHandler::SchemeHandler(QString content_security_policy, QObject *parent)
    : QWebEngineUrlSchemeHandler(parent), policy_(std::move(content_security_policy)) {}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob *job) {
  const QUrl url = job->requestUrl();
  if (url.host() != QLatin1String(pages::HOST) || job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  auto asset = load_asset(url.path(), policy_);
  if (!asset) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto *buffer = new QBuffer(job);
  buffer->setData(asset->body);
  buffer->open(QIODevice::ReadOnly);
  job->reply(asset->mime.toUtf8(), buffer);
}

PageRequestFilter::PageRequestFilter(std::vector<std::string> remote_origins, QObject *parent)
    : QWebEngineUrlRequestInterceptor(parent), remote_origins_(std::move(remote_origins)) {}

void PageRequestFilter::interceptRequest(QWebEngineUrlRequestInfo &info) {
  const QByteArray url = info.requestUrl().toEncoded();
  info.block(!pages::admits_page_request(
      std::string_view(url.constData(), static_cast<std::size_t>(url.size())), remote_origins_));
}

}  // namespace shell
