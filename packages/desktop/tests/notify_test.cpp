// Desktop notifications over a private D-Bus session bus: this program starts its own bus daemon, so a
// notification service of the desktop it runs on neither answers nor shows anything. A listener in this
// process takes the name of the notification service and records each Notify call as it arrives.

#include "platform/notify.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString OBJECT_PATH = QStringLiteral("/org/freedesktop/Notifications");

// A session bus of its own, as dbus-run-session starts one.
class PrivateBus {
 public:
  bool start() {
    daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
    if (!daemon_.waitForStarted() || !daemon_.waitForReadyRead(10000)) return false;
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    return !address_.isEmpty();
  }
  ~PrivateBus() {
    daemon_.kill();
    daemon_.waitForFinished();
  }
  const QString &address() const { return address_; }

 private:
  QProcess daemon_;
  QString address_;
};

PrivateBus *BUS = nullptr;

struct NotifyCall {
  QString app_name;
  uint replaces_id = 0;
  QString app_icon;
  QString summary;
  QString body;
  QStringList actions;
  QVariantMap hints;
  int expire_timeout = 0;
};

// The notification service: records each Notify call and answers with an id, or with `error` when set.
class Listener : public QDBusVirtualObject {
 public:
  QString introspect(const QString &) const override { return {}; }
  bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
    if (message.member() != QLatin1String("Notify")) return false;
    const QVariantList a = message.arguments();
    if (a.size() == 8) {
      calls.push_back({a[0].toString(), a[1].toUInt(), a[2].toString(), a[3].toString(), a[4].toString(),
                       a[5].toStringList(), a[6].toMap(), a[7].toInt()});
    }
    connection.send(
        error ? message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"), *error)
              : message.createReply(uint(calls.size())));
    return true;
  }

  std::vector<NotifyCall> calls;
  std::optional<QString> error;
};

class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(BUS, nullptr);
    connection_ = QDBusConnection::connectToBus(BUS->address(), "listener");
    ASSERT_TRUE(connection_.isConnected()) << connection_.lastError().message().toStdString();
    ASSERT_TRUE(connection_.registerVirtualObject(OBJECT_PATH, &listener));
    ASSERT_TRUE(connection_.registerService(SERVICE));
  }
  void TearDown() override {
    leave_the_bus();
    connection_.unregisterObject(OBJECT_PATH);
    QDBusConnection::disconnectFromBus("listener");
  }
  void leave_the_bus() { connection_.unregisterService(SERVICE); }

  // As the program sends it: from a worker thread while this thread serves the listener.
  std::expected<void, std::string> send(const std::string &title, const std::string &body) {
    std::optional<std::expected<void, std::string>> result;
    std::atomic<bool> done = false;
    std::thread worker([&] {
      result = platform::send_notification("Quenlark", title, body);
      done = true;
    });
    QElapsedTimer timer;
    timer.start();
    while (!done && timer.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    worker.join();
    return *result;
  }

  Listener listener;

 private:
  QDBusConnection connection_{QString()};
};

TEST_F(Notify, TheCallCarriesTitleAndBodyAsSent) {
  struct Case {
    std::string title;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"Note posted", "Your note went out at 09:00."},
      {"Fehler beim Posten — «Été» 🐦", "Zeile eins\nZeile <b>zwei</b> & \"drei\""},
      {"", ""},
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(send(c.title, c.body)) << c.title;
  }
  ASSERT_EQ(listener.calls.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const NotifyCall &call = listener.calls[i];
    EXPECT_EQ(call.summary.toStdString(), cases[i].title);
    EXPECT_EQ(call.body.toStdString(), cases[i].body);
    EXPECT_EQ(call.app_name, "Quenlark");
    EXPECT_EQ(call.replaces_id, 0u);
    EXPECT_EQ(call.app_icon, "");
    EXPECT_TRUE(call.actions.isEmpty());
    EXPECT_TRUE(call.hints.isEmpty());
    EXPECT_EQ(call.expire_timeout, -1);
  }
}

TEST_F(Notify, AnErrorAnswerIsTheResult) {
  listener.error = QStringLiteral("too many notifications");
  EXPECT_EQ(send("t", "b"), std::unexpected(std::string("too many notifications")));
  EXPECT_EQ(listener.calls.size(), 1u);
}

TEST_F(Notify, WithoutANotificationServiceTheTextGoesToStandardError) {
  leave_the_bus();
  testing::internal::CaptureStderr();
  const auto result = send("Note posted", "Zeile — eins");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(result);
  EXPECT_EQ(err, "[notify] Note posted: Zeile — eins\n");
  EXPECT_TRUE(listener.calls.empty());
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication application(argc, argv);
  PrivateBus bus;
  if (!bus.start()) {
    std::fprintf(stderr, "could not start a private dbus-daemon\n");
    return 1;
  }
  // Qt reads the address when the first session-bus connection is made, which is after this.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8().constData(), 1);
  BUS = &bus;
  const int failed = RUN_ALL_TESTS();
  BUS = nullptr;
  return failed;
}
