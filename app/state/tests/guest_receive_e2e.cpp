// The guest receive notifier over NativeEngine and the real library, in a network
// namespace the whole process enters before anything starts a thread (so the library's
// runtime is made inside it): a test link kq0 at 10.77.0.1 that the test build counts as
// physical Ethernet. A stop the bridge refuses shows its error and keeps the link shown;
// a notifier over a re-attached engine restores the link the core still serves.
#include <QCoreApplication>
#include <QTest>

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <tuple>

#include "app/engine/core_library.hpp"
#include "app/engine/engine_store.hpp"
#include "app/engine/native_engine.hpp"
#include "app/engine/repositories.hpp"
#include "app/engine/wire/codec.hpp"
#include "app/state/guest_receive.hpp"
#include "testing/netns.hpp"
#include "testing/qt/core_rig/ui_core_rig.hpp"

using namespace kivo::ui;
using kivo::testing::NetNamespace;
using kivo::uitest::CoreRig;

namespace {

constexpr const char* kLink = "kq0";

// Why the process has no network namespace of its own with the test link; none when it
// has one.
std::optional<QString> g_noNamespace;

std::optional<QString> enterNamespace() {
  if (!NetNamespace::tool({"ip", "-V"}, true)) return QStringLiteral("the ip tool (iproute2) is not installed");
  if (::unshare(CLONE_NEWNET) != 0) {
    return QStringLiteral("cannot make a network namespace (needs CAP_SYS_ADMIN): ") +
           QString::fromLocal8Bit(std::strerror(errno));
  }
  if (auto why = NetNamespace::add_link(kLink)) return QString::fromStdString(*why);
  if (!NetNamespace::ip({"addr", "add", "10.77.0.1/24", "dev", kLink}) || !NetNamespace::ip({"link", "set", kLink, "up"}) ||
      !NetNamespace::ip({"link", "set", "lo", "up"})) {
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

}  // namespace

class GuestReceiveE2e : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void aStopTheBridgeRefusesKeepsTheLinkShown() {
    if (g_noNamespace) QSKIP(qPrintable(*g_noNamespace));
    CoreRig rig;
    QVERIFY(countTheTestLink(rig));
    auto& device = rig.device(QStringLiteral("gina"));
    const QDateTime now(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);
    QStringList toasts;
    auto clock = [&] { return now; };
    auto toast = [&](const QString& t) { toasts.append(t); };

    EngineStore store(device.engine);
    GuestRepository repository(device.engine, &store);
    GuestReceiveNotifier notifier(&repository, clock, toast);
    CoreRig::wait(notifier.start());
    QVERIFY2(notifier.state().open(), qPrintable(notifier.state().problemTextOrEmpty()));
    QVERIFY2(notifier.state().address().startsWith(QStringLiteral("http://10.77.0.1:")),
             qPrintable(notifier.state().address()));
    QVERIFY(notifier.state().endsAt > now.addSecs(800));
    const GuestReceiveState shown = notifier.state();

    // The engine's handle goes stale: stop and status fail at the bridge, the link stays.
    QVERIFY(CoreLibrary::load(CoreRig::libraryPath()).release(device.engine->handle()));
    QTest::ignoreMessage(QtWarningMsg, "Kivo: reading the guest receive status failed (EngineError)");
    CoreRig::wait(notifier.stop());
    QCOMPARE(toasts, QStringList{QStringLiteral("Bad call: unknown handle.")});
    QCOMPARE(notifier.state(), shown);

    // Re-attached: a new notifier finds the open link; its stop ends it.
    auto again = rig.start(device.config, device.keys);
    QVERIFY(again->reattached());
    EngineStore againStore(again);
    GuestRepository againRepository(again, &againStore);
    GuestReceiveNotifier rebuilt(&againRepository, clock, toast);
    QVERIFY(QTest::qWaitFor([&] { return rebuilt.state().open(); }, 30000));
    QCOMPARE(rebuilt.state().address(), shown.address());
    CoreRig::wait(rebuilt.stop());
    QCOMPARE(rebuilt.state(), GuestReceiveState{});
    QCOMPARE(toasts.size(), 1);
    QCOMPARE(CoreRig::wait(again->guestStatus()), GuestStatus{});
  }
};

int main(int argc, char** argv) {
  // Before Qt or the library start a thread: every thread made later shares it.
  g_noNamespace = enterNamespace();
  QCoreApplication app(argc, argv);
  GuestReceiveE2e test;
  return QTest::qExec(&test, argc, argv);
}

#include "guest_receive_e2e.moc"
