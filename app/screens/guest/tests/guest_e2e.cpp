// Guest receive end to end, over NativeEngine and the real library, in a network namespace
// the whole process enters before anything starts a thread: a test link kq0 holds the
// device's address 10.77.0.1 and the browser's 10.77.0.2, and the test build counts it as
// physical Ethernet through the configuration's test-only interface field. The rig shows
// the chats list inside GuestPromptHost; a scripted browser (testing/guest_client) posts a
// batch to the link the receive sheet started: the prompt rises, Allow lands the file in
// the save folder, and the guest row appears in the chats list. Skips, saying why, where
// the namespace cannot be made.
#include <QFile>
#include <QGuiApplication>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <tuple>

#include "app/engine/core_library.hpp"
#include "app/engine/wire/codec.hpp"
#include "guest_rig.hpp"
#include "kivo-core/util/runtime.hpp"
#include "testing/guest_client/guest_client.hpp"
#include "testing/netns.hpp"
#include "testing/qt/core_rig/ui_core_rig.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_L10nPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_OverlaysPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_TransfersPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_NavigationPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_LockPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ChatsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_GuestPlugin)

using namespace guest_rig;
using kivo::testing::NetNamespace;
using kivo::uitest::CoreRig;

namespace guest_e2e {

constexpr const char* kLink = "kq0";
constexpr const char* kDevice = "10.77.0.1";
constexpr const char* kBrowser = "10.77.0.2";

// Why the process has no network namespace with the test link; none when it has one.
std::optional<QString> g_noNamespace;

std::optional<QString> enterNamespace() {
  if (!NetNamespace::tool({"ip", "-V"}, true)) return QStringLiteral("the ip tool (iproute2) is not installed");
  if (::unshare(CLONE_NEWNET) != 0) {
    return QStringLiteral("cannot make a network namespace (needs CAP_SYS_ADMIN): ") +
           QString::fromLocal8Bit(std::strerror(errno));
  }
  if (auto why = NetNamespace::add_link(kLink)) return QString::fromStdString(*why);
  for (const char* a : {kDevice, kBrowser}) {
    if (!NetNamespace::ip({"addr", "add", std::string(a) + "/24", "dev", kLink})) return QStringLiteral("cannot address the test link");
  }
  if (!NetNamespace::ip({"link", "set", kLink, "up"}) || !NetNamespace::ip({"link", "set", "lo", "up"})) {
    return QStringLiteral("cannot set up the test link");
  }
  return std::nullopt;
}

// The rig's configuration with the test link counted as physical Ethernet.
bool countTheTestLink(CoreRig& rig) {
  void* s = CoreLibrary::load(CoreRig::libraryPath()).symbol("kivo_test_configure");
  if (!s) return false;
  using Configure = bool (*)(const std::uint8_t*, std::int32_t);
  Configure f = nullptr;
  std::memcpy(&f, &s, sizeof(s));
  const auto args = wire::encode_args(
      std::tuple<std::optional<kivo::schema::Bytes>, std::optional<std::string>, bool, bool, std::optional<std::string>>(
          rig.server.ca_der(), rig.relay.certificate_pem(), true, false, std::string(kLink)));
  return f(args.data(), static_cast<std::int32_t>(args.size()));
}

// The chats list inside the host; openSheet() opens the receive sheet over it.
constexpr auto kApp = R"(
import QtQuick
import Kivo.Chats
import Kivo.Overlays
import Kivo.Guest

GuestPromptHost {
    id: host
    function openSheet() { return Guests.showGuestReceiveSheet(host, host.scope) }
    ChatsScreen { anchors.fill: parent; scope: host.scope }
    ToastLayer { anchors.fill: parent }
}
)";

}  // namespace guest_e2e

using namespace guest_e2e;

class GuestE2e : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void aBrowsersBatchIsAllowedAndLands() {
    if (g_noNamespace) QSKIP(qPrintable(*g_noNamespace));
    CoreRig cores;
    QVERIFY(countTheTestLink(cores));
    auto& device = cores.device(QStringLiteral("gina"));
    ScreenRig rig(device.engine);
    QVERIFY(rig.start(60000));
    GuestServices* services = GuestServices::of(rig.scope());
    auto unlocker = std::make_shared<HeldUnlocker>();
    AppLock lock(unlocker, std::make_shared<StillLifecycle>(), rig.clock.micros());
    QVERIFY(rig.load(QString::fromUtf8(kApp), {1180, 780},
                     {{QStringLiteral("lock"), QVariant::fromValue(&lock)},
                      {QStringLiteral("scope"), QVariant::fromValue(rig.scope())}}));
    lock.startUnlock();
    QTRY_VERIFY(lock.unlocking());
    unlocker->answer(UnlockOutcome::unlocked);
    QTRY_VERIFY(!lock.locked());

    // The receive sheet starts the link on the test link's address.
    QVariant route;
    QVERIFY(QMetaObject::invokeMethod(rig.root(), "openSheet", Q_RETURN_ARG(QVariant, route)));
    QTRY_VERIFY_WITH_TIMEOUT(services->state().open() || services->state().hasProblem(), 60000);
    QVERIFY2(services->state().open(), qPrintable(services->state().problemTextOrEmpty()));
    const QString link = services->link();
    QVERIFY2(link.startsWith(QStringLiteral("http://") + QLatin1String(kDevice) + u':'), qPrintable(link));
    auto parsed = kivo::testing::GuestLink::parse(link.toStdString());
    QVERIFY(parsed);

    // A browser posts one file and waits to be allowed.
    kivo::async::Runtime rt(2, 1);
    kivo::testing::GuestClient browser(rt.executor(), *parsed, boost::asio::ip::make_address_v4(kBrowser));
    const auto bytes = kivo::testing::pattern(150'000, 7);
    kivo::testing::GuestBatch batch(browser);
    kivo::testing::GuestSendOptions options;
    options.device = "Sam's laptop";
    std::vector<kivo::testing::GuestFile> files{kivo::testing::GuestFile::of("holiday.bin", bytes)};
    auto sending = std::async(std::launch::async, [&] {
      return kivo::testing::run_on(rt, batch.send(std::move(files), options));
    });

    // The prompt rises over the chats list; Allow lets the file in.
    QQuickItem* sheet = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((sheet = rig.byObjectName(QStringLiteral("guestApprovalSheet"))) && sheet->isVisible() &&
                                 sheet->property("found").toBool(),
                             60000);
    QVERIFY(rig.byAccessibleName(QStringLiteral("Says it is, Sam's laptop")));
    QVERIFY(rig.byAccessibleName(QStringLiteral("Address, ") + QLatin1String(kBrowser)));
    QQuickItem* allow = rig.settled(
        [&]() -> QQuickItem* {
          for (QQuickItem* item : rig.items()) {
            if (item->isVisible() && item->inherits("kivo::ui::KivoTapTarget") &&
                ScreenRig::accessibleName(item) == QStringLiteral("Allow")) {
              return item;
            }
          }
          return nullptr;
        },
        QStringLiteral("Allow"));
    QVERIFY(allow);
    QVERIFY(rig.click(allow));
    QTRY_VERIFY_WITH_TIMEOUT(sending.wait_for(std::chrono::seconds(0)) == std::future_status::ready, 120000);
    const kivo::testing::GuestSendResult result = sending.get();
    QVERIFY2(result.outcome == kivo::testing::GuestSendResult::Outcome::Done,
             std::string(kivo::testing::outcome_name(result.outcome)).c_str());
    QTRY_VERIFY(!rig.byObjectName(QStringLiteral("guestApprovalSheet")) ||
                !rig.byObjectName(QStringLiteral("guestApprovalSheet"))->isVisible());

    // The file is in the save folder, and the guest chat shows in the list.
    QFile landed(device.config.saveDir + QStringLiteral("/holiday.bin"));
    QTRY_VERIFY_WITH_TIMEOUT(landed.exists(), 60000);
    QVERIFY(landed.open(QIODevice::ReadOnly));
    const QByteArray content = landed.readAll();
    QCOMPARE(content, QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
    QTRY_VERIFY_WITH_TIMEOUT(rig.byObjectName(QStringLiteral("guest")) && rig.byObjectName(QStringLiteral("guest"))->isVisible(),
                             60000);

    QVERIFY(QMetaObject::invokeMethod(services, "stop"));
  }
};

int main(int argc, char** argv) {
  // Before Qt or the library start a thread: every thread made later shares it.
  g_noNamespace = enterNamespace();
  kivo::uitest::prepareRigProcess();
  QGuiApplication app(argc, argv);
  kivo::uitest::prepareRigApplication();
  GuestE2e test;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}

#include "guest_e2e.moc"
