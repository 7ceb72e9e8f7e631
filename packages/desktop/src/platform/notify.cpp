#include "platform/notify.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>
#include <cstdio>

namespace platform {

std::expected<void, std::string> send_notification(std::string_view app_name, std::string_view title,
                                                   std::string_view body) {
  // Called directly rather than after a look for the name's owner: a desktop's notification service is
  // often started by the bus on the first call. The time-out covers that start and still bounds the caller.
  const QString service = QStringLiteral("org.freedesktop.Notifications");
  QDBusMessage call = QDBusMessage::createMethodCall(
      service, QStringLiteral("/org/freedesktop/Notifications"), service, QStringLiteral("Notify"));
  call << QString::fromUtf8(app_name.data(), static_cast<qsizetype>(app_name.size())) << uint(0) << QString()
       << QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()))
       << QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size())) << QStringList()
       << QVariantMap() << int(-1);
  const QDBusMessage answer = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
  if (answer.type() != QDBusMessage::ErrorMessage) return {};
  std::fprintf(stderr, "[notify] %.*s: %.*s\n", static_cast<int>(title.size()), title.data(),
               static_cast<int>(body.size()), body.data());
  return std::unexpected(answer.errorMessage().toStdString());
}

}  // namespace platform
