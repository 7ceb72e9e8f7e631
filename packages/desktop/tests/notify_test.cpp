// Desktop notifications over a private D-Bus session bus: this program starts its own bus daemon, which
// knows none of the desktop's services, so a notification service of the desktop it runs on is neither
// started nor shown anything. A listener in this process takes the name of the notification service and
// records each Notify call as it arrives; the bus starts only what a test puts in its service directory.

#include "platform/notify.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString OBJECT_PATH = QStringLiteral("/org/freedesktop/Notifications");

// A session bus of its own, as dbus-run-session starts one, but with a service directory of its own only.
class PrivateBus {
 public:
  bool start() {
    if (!dir_.isValid()) return false;
    const QString services = dir_.filePath("services");
    QFile config(dir_.filePath("bus.conf"));
    if (!QDir().mkdir(services) || !config.open(QIODevice::WriteOnly)) return false;
    config.write(
        QStringLiteral("<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                       "<auth>EXTERNAL</auth><servicedir>%2</servicedir>"
                       "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
            .arg(dir_.path(), services)
            .toUtf8());
    config.close();
    daemon_.start("dbus-daemon", {"--config-file=" + config.fileName(), "--nofork", "--print-address"});
    if (!daemon_.waitForStarted() || !daemon_.waitForReadyRead(10000)) return false;
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    return !address_.isEmpty();
  }
  ~PrivateBus() {
    daemon_.kill();
    daemon_.waitForFinished();
  }
  const QString &address() const { return address_; }
  // Where a `<name>.service` file makes the bus start a program when its name is first called.
  QString service_file(const QString &name) const { return dir_.filePath("services/" + name + ".service"); }

 private:
  QTemporaryDir dir_;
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
    if (silent) return true;
    connection.send(
        error ? message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"), *error)
              : message.createReply(uint(calls.size())));
    return true;
  }

  std::vector<NotifyCall> calls;
  std::optional<QString> error;
  // Takes the call and never answers, as a service that hangs.
  bool silent = false;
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

TEST_F(Notify, AnErrorAnswerIsTheResultAndTheTextGoesToStandardError) {
  listener.error = QStringLiteral("too many notifications");
  testing::internal::CaptureStderr();
  const auto result = send("t", "b");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[notify] t: b\n");
  EXPECT_EQ(result, std::unexpected(std::string("too many notifications")));
  EXPECT_EQ(listener.calls.size(), 1u);
}

TEST_F(Notify, WithoutANotificationServiceTheTextGoesToStandardError) {
  leave_the_bus();
  testing::internal::CaptureStderr();
  const auto result = send("Note posted", "Zeile — eins");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(result);
  EXPECT_EQ(err, "[notify] Note posted: Zeile — eins\n");
  EXPECT_TRUE(listener.calls.empty());
}

// The bus knows how to start a notification service, but the program it names ends at once.
TEST_F(Notify, AServiceThatFailsToStartLeavesTheTextOnStandardError) {
  leave_the_bus();
  QFile service(BUS->service_file(SERVICE));
  ASSERT_TRUE(service.open(QIODevice::WriteOnly));
  service.write(QStringLiteral("[D-BUS Service]\nName=%1\nExec=/bin/false\n").arg(SERVICE).toUtf8());
  service.close();
  testing::internal::CaptureStderr();
  const auto result = send("Note failed", "Authentication expired");
  const std::string err = testing::internal::GetCapturedStderr();
  service.remove();
  EXPECT_FALSE(result);
  EXPECT_EQ(err, "[notify] Note failed: Authentication expired\n");
}

// The program quits while a notification waits for a service that does not answer: closing the gate ends
// the wait there, rather than when the bus gives up on the answer, and the call counts as failed.
TEST_F(Notify, ClosingTheGateEndsTheWaitForAnAnswer) {
  listener.silent = true;
  platform::CallGate gate;
  testing::internal::CaptureStderr();
  std::optional<std::expected<void, std::string>> result;
  std::atomic<bool> done = false;
  std::thread worker([&] {
    result = platform::send_notification("Quenlark", "Note published", "Body", &gate);
    done = true;
  });
  const auto serve_until = [](const auto &ready) {
    QElapsedTimer timer;
    timer.start();
    while (!ready() && timer.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  };
  serve_until([&] { return !listener.calls.empty(); });
  ASSERT_EQ(listener.calls.size(), 1u);
  gate.close();
  serve_until([&] { return done.load(); });
  worker.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[notify] Note published: Body\n");
  EXPECT_EQ(*result, std::unexpected(std::string("the program is quitting")));

  // Once closed, a notification waits for nothing.
  EXPECT_EQ(platform::send_notification("Quenlark", "t", "b", &gate),
            std::unexpected(std::string("the program is quitting")));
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
