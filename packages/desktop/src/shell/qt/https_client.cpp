#include "shell/qt/https_client.hpp"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <memory>

namespace https {

std::expected<int, std::string> QtHttpsClient::get(const std::string &url, const Headers &headers) {
  // Also what a request answers that never went out.
  std::expected<int, std::string> result = std::unexpected(std::string("cancelled: the program is quitting"));
  bool cut_short = gate_.closed();
  if (!cut_short) {
    // A manager per request: the check shares no connection, cookie jar or cache with any other.
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QString::fromStdString(url)));
    for (const auto &[name, value] : headers) {
      request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
    QEventLoop loop;
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) gate_.run(loop);
    cut_short = !reply->isFinished();
    if (cut_short) {
      reply->abort();
    } else if (const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
               status.isValid()) {
      result = status.toInt();
    } else {
      result = std::unexpected(reply->errorString().toStdString());
    }
  }
  // Only once the request is gone: a task parked here holds nothing of the network stack.
  if (cut_short && after_cancel_) after_cancel_();
  return result;
}

}  // namespace https
