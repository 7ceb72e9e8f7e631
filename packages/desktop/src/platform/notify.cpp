#include "platform/notify.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QEventLoop>
#include <QStringList>
#include <QVariantMap>
#include <cstdio>

namespace platform {

std::expected<void, std::string> send_notification(std::string_view app_name, std::string_view title,
                                                   std::string_view body, CallGate *gate) {
  // Called directly rather than after a look for the name's owner: a desktop's notification service is
  // often started by the bus on the first call. The time-out covers that start and still bounds the caller.
  const QString service = QStringLiteral("org.freedesktop.Notifications");
  QDBusMessage call = QDBusMessage::createMethodCall(
      service, QStringLiteral("/org/freedesktop/Notifications"), service, QStringLiteral("Notify"));
  call << QString::fromUtf8(app_name.data(), static_cast<qsizetype>(app_name.size())) << uint(0) << QString()
       << QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()))
       << QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size())) << QStringList()
       << QVariantMap() << int(-1);
  QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call, 5000);
  if (!pending.isFinished()) {
    // A wait the gate can end: the whole 5 s would be a quitting program's whole bound.
    QEventLoop loop;
    const QDBusPendingCallWatcher watcher(pending);
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    if (gate != nullptr) {
      gate->run(loop);
    } else {
      loop.exec();
    }
  }
  const bool answered = pending.isFinished();
  if (answered && !pending.isError()) return {};
  std::fprintf(stderr, "[notify] %.*s: %.*s\n", static_cast<int>(title.size()), title.data(),
               static_cast<int>(body.size()), body.data());
  if (!answered) return std::unexpected(std::string("the program is quitting"));
  return std::unexpected(pending.error().message().toStdString());
}

}  // namespace platform
