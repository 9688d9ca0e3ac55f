// The network source: the kind rule over what QNetworkInformation reports, and the metered
// flag read from NetworkManager's "Metered" property, here a python3-dbusmock service on a
// private bus: its value at start, its changes, and the unknown state while no
// NetworkManager is on the bus.
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <memory>

#include "app/platform/network_source.hpp"
#include "testing/qt/support/wait.hpp"

using namespace kivo::ui;
using kivo::uitest::wait;
using R = QNetworkInformation::Reachability;
using M = QNetworkInformation::TransportMedium;

namespace network_source_test {

const QString kNm = QStringLiteral("org.freedesktop.NetworkManager");
const QString kNmPath = QStringLiteral("/org/freedesktop/NetworkManager");
constexpr auto kPython = "/usr/bin/python3";
// How long a change may take to come through the mock's bus: only a hung test waits it out.
constexpr int kSignalBound = 30000;

// A D-Bus daemon of the test's own, and NetworkManager mocked on it.
class PrivateBus {
 public:
  ~PrivateBus() {
    stopNetworkManager();
    if (daemon_.state() != QProcess::NotRunning) {
      daemon_.kill();
      daemon_.waitForFinished();
    }
  }

  // False (with why) when the tools are missing.
  bool start(QString& why) {
    const QString dbusDaemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (dbusDaemon.isEmpty()) return (why = QStringLiteral("dbus-daemon is not installed")), false;
    if (!QFile::exists(QString::fromLatin1(kPython)) ||
        QProcess::execute(QString::fromLatin1(kPython), {QStringLiteral("-c"), QStringLiteral("import dbusmock")}) != 0) {
      return (why = QStringLiteral("python3-dbusmock is not installed (scripts/install-deps.sh)")), false;
    }
    daemon_.start(dbusDaemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!daemon_.waitForStarted() || !daemon_.waitForReadyRead(10000)) return (why = QStringLiteral("no bus")), false;
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    // QNetworkInformation asks the system bus: it is this one for the test's process.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address_.toUtf8());
    bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, QStringLiteral("network_source_test")));
    return bus_->isConnected() || ((why = QStringLiteral("cannot connect to the private bus")), false);
  }

  QDBusConnection& bus() { return *bus_; }

  bool startNetworkManager() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address_);
    nm_.setProcessEnvironment(env);
    nm_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    nm_.start(QString::fromLatin1(kPython),
              {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--template"), QStringLiteral("networkmanager")});
    return nm_.waitForStarted() &&
           QTest::qWaitFor([&] { return bus_->interface()->isServiceRegistered(kNm).value(); }, 20000);
  }

  void stopNetworkManager() {
    if (nm_.state() == QProcess::NotRunning) return;
    nm_.terminate();
    if (!nm_.waitForFinished(10000)) {
      nm_.kill();
      nm_.waitForFinished();
    }
  }

  // The mock's own methods on NetworkManager's object.
  bool mock(const QString& method, const QVariantList& args) {
    QDBusMessage m = QDBusMessage::createMethodCall(kNm, kNmPath, QStringLiteral("org.freedesktop.DBus.Mock"), method);
    m.setArguments(args);
    const QDBusMessage reply = bus_->call(m);
    if (reply.type() == QDBusMessage::ErrorMessage) qWarning() << method << reply.errorMessage();
    return reply.type() == QDBusMessage::ReplyMessage;
  }

  // The same, giving the text the method answers (empty on an error).
  QString mockText(const QString& method, const QVariantList& args) {
    QDBusMessage m = QDBusMessage::createMethodCall(kNm, kNmPath, QStringLiteral("org.freedesktop.DBus.Mock"), method);
    m.setArguments(args);
    const QDBusMessage reply = bus_->call(m);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
      qWarning() << method << reply.errorMessage();
      return {};
    }
    return reply.arguments().constFirst().toString();
  }

  static QVariant uint32(uint v) { return QVariant::fromValue(QDBusVariant(QVariant::fromValue(v))); }

 private:
  QProcess daemon_;
  QProcess nm_;
  QString address_;
  std::unique_ptr<QDBusConnection> bus_;
};

}  // namespace network_source_test

using namespace network_source_test;

class NetworkSourceTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void theKindFollowsReachabilityAndMedium() {
    struct Case {
      bool backend;
      R reachability;
      M medium;
      NetworkKind kind;
    };
    const Case cases[] = {
        {false, R::Online, M::WiFi, NetworkKind::unknown},
        {true, R::Unknown, M::WiFi, NetworkKind::unknown},
        {true, R::Disconnected, M::WiFi, NetworkKind::none},
        {true, R::Online, M::WiFi, NetworkKind::wifi},
        {true, R::Local, M::Ethernet, NetworkKind::ethernet},
        {true, R::Site, M::Cellular, NetworkKind::cellular},
        {true, R::Online, M::Bluetooth, NetworkKind::other},
        {true, R::Online, M::Unknown, NetworkKind::other},
    };
    for (const auto& c : cases) {
      QCOMPARE(networkKindOf(c.backend, c.reachability, c.medium), c.kind);
    }
    // NMMetered: unknown 0, yes 1, no 2, guess-yes 3, guess-no 4.
    QCOMPARE((QList<bool>{meteredOf(0), meteredOf(1), meteredOf(2), meteredOf(3), meteredOf(4)}),
             (QList<bool>{false, true, false, true, false}));
    QVERIFY((NetworkState{NetworkKind::cellular, false}.isMetered()));
    QVERIFY((NetworkState{NetworkKind::wifi, true}.isMetered()));
    QVERIFY(!(NetworkState{NetworkKind::wifi, false}.isMetered()));
  }

  void meteredComesFromNetworkManager() {
    PrivateBus bus;
    QString why;
    if (!bus.start(why)) QSKIP(qPrintable(why));

    // No NetworkManager on the bus: unknown.
    ConnectivityNetworkSource source(bus.bus());
    QCOMPARE(wait(source.current()), NetworkState{});

    QSignalSpy changes(&source, &NetworkSource::changed);
    QVERIFY(bus.startNetworkManager());
    QVERIFY(bus.mock(QStringLiteral("AddProperty"), {kNm, QStringLiteral("Metered"), PrivateBus::uint32(1)}));
    // The kind is QNetworkInformation's: connected, with no primary connection yet.
    QCOMPARE(wait(source.current()), (NetworkState{NetworkKind::other, true}));

    // A change of the property is followed without asking.
    QVERIFY(bus.mock(QStringLiteral("SetProperty"),
                     {kNmPath, kNm, QStringLiteral("Metered"), PrivateBus::uint32(4)}));
    QTRY_COMPARE_WITH_TIMEOUT(changes.last().at(0).value<NetworkState>(), (NetworkState{NetworkKind::other, false}), kSignalBound);

    // A Wi-Fi device's active connection as the primary one: the medium follows.
    const QString device = bus.mockText(QStringLiteral("AddWiFiDevice"), {QStringLiteral("wlan0"), QStringLiteral("wlan0"), 100});
    QVERIFY(!device.isEmpty());
    QVERIFY(!bus.mockText(QStringLiteral("AddAccessPoint"),
                          {device, QStringLiteral("ap"), QStringLiteral("home"), QStringLiteral("00:11:22:33:44:55"), 2u,
                           2437u, 54000u, QVariant::fromValue<uchar>(80), 0x100u})
                 .isEmpty());
    const QString connection = bus.mockText(QStringLiteral("AddWiFiConnection"),
                                            {device, QStringLiteral("home"), QStringLiteral("home"), QStringLiteral("wpa-psk")});
    QVERIFY(!connection.isEmpty());
    const QString active = bus.mockText(QStringLiteral("AddActiveConnection"),
                                        {QStringList{device}, connection, QStringLiteral("/"), QStringLiteral("home"), 2u});
    QVERIFY(!active.isEmpty());
    const auto path = [](const QString& p) { return QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusObjectPath(p)))); };
    QVERIFY(bus.mock(QStringLiteral("AddProperty"), {kNm, QStringLiteral("PrimaryConnection"), path(QStringLiteral("/"))}));
    QVERIFY(bus.mock(QStringLiteral("SetProperty"), {kNmPath, kNm, QStringLiteral("PrimaryConnection"), path(active)}));
    QTRY_COMPARE_WITH_TIMEOUT(changes.last().at(0).value<NetworkState>(), (NetworkState{NetworkKind::wifi, false}), kSignalBound);
    QVERIFY(bus.mock(QStringLiteral("SetProperty"),
                     {kNmPath, kNm, QStringLiteral("Metered"), PrivateBus::uint32(3)}));
    QTRY_COMPARE_WITH_TIMEOUT(changes.last().at(0).value<NetworkState>(), (NetworkState{NetworkKind::wifi, true}), kSignalBound);

    // NetworkManager leaves: unknown again.
    bus.stopNetworkManager();
    QTRY_COMPARE_WITH_TIMEOUT(changes.last().at(0).value<NetworkState>(), NetworkState{}, kSignalBound);
    QCOMPARE(wait(source.current()), NetworkState{});
  }
};

QTEST_GUILESS_MAIN(NetworkSourceTest)
#include "network_source_test.moc"
