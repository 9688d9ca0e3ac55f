// NativeEngine over the real library: starts and the errors of the guard, registration,
// contacts and a send between two engines of one process, the identity wipe and the
// platform's device key, the key callbacks, and the compression switch.
#include <QTest>

#include <QFile>

#include <algorithm>
#include <map>
#include <memory>

#include "app/engine/native_engine.hpp"
#include "kivo_ffi.h"
#include "testing/leaf_data.hpp"
#include "testing/qt/core_rig/ui_core_rig.hpp"

using namespace kivo::ui;
using kivo::uitest::CoreRig;
using kivo::uitest::SoftwareKeys;

namespace {

// What a task threw, or none when it ended normally.
template <class T>
std::optional<EngineError> failureOf(QCoro::Task<T> task) {
  try {
    (void)CoreRig::wait(std::move(task));
  } catch (const EngineError& e) {
    return e;
  }
  return std::nullopt;
}

std::function<bool(const EngineEvent&)> transferIn(const QString& id, TransferPhase phase) {
  return [id, phase](const EngineEvent& e) {
    const auto* u = std::get_if<TransferUpdated>(&e.kind);
    return u && u->transfer.id == id && u->transfer.status.phase == phase;
  };
}

}  // namespace

class NativeEngineE2e : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() { rig = std::make_unique<CoreRig>(); }
  void cleanup() { rig.reset(); }

  // A start gives an engine; a second start for the same folders re-attaches; one with
  // another configuration is refused through the guard. Core errors keep code and
  // message; a panic is internal and the next call works.
  void startAndCoreErrors() {
    const auto config = rig->config(QStringLiteral("dora"));
    auto keys = std::make_shared<SoftwareKeys>();
    auto engine = rig->start(config, keys);
    QVERIFY(!engine->reattached());
    QVERIFY(rig->start(config, keys)->reattached());
    auto other = config;
    other.buildLabel = QStringLiteral("another");
    const auto refused = failureOf(NativeEngine::start(CoreRig::libraryPath(), other, keys));
    QVERIFY(refused);
    QCOMPARE(refused->code(), EngineErrorCode::configMismatch);

    QCOMPARE(failureOf(engine->pause(QStringLiteral("not an id"))),
             std::optional(EngineError(EngineErrorCode::unknownTransfer, QStringLiteral("unknown transfer"))));
    QCOMPARE(failureOf(engine->createInvite()),
             std::optional(EngineError(EngineErrorCode::notRegistered, QStringLiteral("this device is not registered"))));
    rig->panicNext();
    QCOMPARE(failureOf(engine->networkChanged()),
             std::optional(EngineError(EngineErrorCode::internal, QStringLiteral("internal error (caught a panic)"))));
    QCOMPARE(failureOf(engine->networkChanged()), std::nullopt);

    // The token goes out for the platform "android_fcm", which the core checks it against.
    QCOMPARE(failureOf(engine->setPushToken(QStringLiteral("token-1:abc"))), std::nullopt);
    const auto spaced = failureOf(engine->setPushToken(QStringLiteral("with space")));
    QVERIFY(spaced);
    QCOMPARE(spaced->code(), EngineErrorCode::invalidArgument);

    const UsernameCheck ok = engine->validateUsername(QStringLiteral("  @Anna.B "));
    QVERIFY(ok.ok);
    QCOMPARE(ok.normalised, std::optional(QStringLiteral("anna.b")));
    QCOMPARE(engine->validateUsername(QStringLiteral("ab")).problem, std::optional(UsernameProblem::length));

    // A library built from another schema would be refused with both hashes named;
    // loading another path in the same process is refused too.
    const auto elsewhere = failureOf(NativeEngine::start(QStringLiteral("/nowhere/libkivo_ffi.so"), config, keys));
    QVERIFY(elsewhere);
    QCOMPARE(elsewhere->code(), EngineErrorCode::internal);
  }

  // Two engines of one process register, become contacts and send a file that arrives
  // byte for byte; each side's events and snapshot show it.
  void registerBefriendAndSend() {
    auto& anna = rig->device(QStringLiteral("anna"));
    auto& bruno = rig->device(QStringLiteral("bruno"));
    QVERIFY(rig->befriend(anna, bruno));

    const auto bytes = kivo::testing::random_leaf(3 << 20, 11);
    const QString path = rig->file(QStringLiteral("photo.bin"), bytes);
    const QString id = CoreRig::wait(anna.engine->send(bruno.name, {path}, {QStringLiteral("renamed.bin")},
                                                       QStringLiteral("for you"), std::nullopt));
    QVERIFY(!id.isEmpty());
    QVERIFY(bruno.events.waitFor(transferIn(id, TransferPhase::saved)));
    QVERIFY(anna.events.waitFor(transferIn(id, TransferPhase::delivered)));

    const EngineSnapshot snap = CoreRig::wait(bruno.engine->snapshot());
    QCOMPARE(snap.state.identity.kind, IdentityKind::registered);
    QCOMPARE(snap.state.identity.username, std::optional(QStringLiteral("bruno")));
    QVERIFY(snap.state.contacts.byUsername(QStringLiteral("anna")));
    const auto got = snap.state.transfer(id);
    QVERIFY(got);
    QCOMPARE(got->direction, TransferDirection::incoming);
    QCOMPARE(got->peer, std::optional(QStringLiteral("anna")));
    QCOMPARE(got->note, std::optional(QStringLiteral("for you")));
    QCOMPARE(got->files.size(), 1);
    QCOMPARE(got->files.front().name, QStringLiteral("renamed.bin"));
    QVERIFY(got->files.front().savedPath);
    QFile saved(*got->files.front().savedPath);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QByteArray content = saved.readAll();
    QVERIFY(content == QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
    QVERIFY(anna.events.errors.isEmpty());
    QVERIFY(bruno.events.errors.isEmpty());
  }

  // The wipe succeeds whatever deleting the platform's key does; why the key stayed is
  // kept for the caller.
  void wipeKeepsThePlatformsFailure() {
    struct Case {
      const char* name;
      SoftwareKeys::Deletion deletion;
      std::optional<QString> problem;
    };
    const Case cases[] = {
        {"w_deleted", SoftwareKeys::Deletion::deleted, std::nullopt},
        {"w_kept", SoftwareKeys::Deletion::kept, QStringLiteral("the platform kept the device key")},
        {"w_throws", SoftwareKeys::Deletion::throws, QStringLiteral("the keychain is locked")},
    };
    for (const auto& c : cases) {
      auto& d = rig->device(QString::fromLatin1(c.name));
      d.keys->setDeletion(c.deletion, QStringLiteral("the keychain is locked"));
      const IdentityWipe w = CoreRig::wait(d.engine->wipeIdentity());
      QCOMPARE(w.identity.kind, IdentityKind::unregistered);
      QCOMPARE(w.identity.username, std::nullopt);
      QCOMPARE(w.keyProblem, c.problem);
      QCOMPARE(d.keys->calls(SoftwareKeys::DeleteDeviceKey), 1);
    }
    // Through the interface the repositories hold, the detail reaches the caller too.
    auto& e = rig->device(QStringLiteral("w_plain"));
    e.keys->setDeletion(SoftwareKeys::Deletion::throws, QStringLiteral("no keychain"));
    std::shared_ptr<EngineBackend> backend = e.engine;
    const IdentityWipe w = CoreRig::wait(backend->wipeIdentity());
    QCOMPARE(w.identity.kind, IdentityKind::unregistered);
    QCOMPARE(w.keyProblem, std::optional(QStringLiteral("no keychain")));
  }

  // A wipe the core fails is the call's error, and the platform's key is left alone.
  void failedWipeNeverAsksThePlatform() {
    auto& d = rig->device(QStringLiteral("anna"));
    rig->panicNext();
    const auto failed = failureOf(d.engine->wipeIdentity());
    QCOMPARE(failed, std::optional(EngineError(EngineErrorCode::internal, QStringLiteral("internal error (caught a panic)"))));
    QCOMPARE(d.keys->calls(SoftwareKeys::DeleteDeviceKey), 0);
    QCOMPARE(CoreRig::wait(d.engine->snapshot()).state.identity.kind, IdentityKind::registered);
  }

  // The core's key calls come from its threads and are answered on the UI thread; the
  // start of an App with stored items unwraps them while the start waits; a callback
  // that throws reaches the core as a failed answer naming the exception.
  void keyCallbacksOnTheUiThread() {
    auto& anna = rig->device(QStringLiteral("anna"));
    const auto& k = *anna.keys;
    QVERIFY(k.calls(SoftwareKeys::DeviceKey) > 0);
    QVERIFY(k.calls(SoftwareKeys::Sign) > 0);
    QVERIFY(k.calls(SoftwareKeys::Wrap) > 0);
    QCOMPARE(k.offThread(), 0);

    // Stop the App and start it again from its folders with the same key.
    anna.events.cancel();
    QVERIFY(rig->callRaw(KIVO_FN_SHUTDOWN, *anna.engine));
    auto keys = anna.keys;
    // The stopped App refuses a subscription and a snapshot.
    kivo::uitest::EventLog late;
    late.subscribe(*anna.engine);
    QTRY_COMPARE(late.errors.size(), 1);
    const EngineError down(EngineErrorCode::shutDown, QStringLiteral("the engine has shut down"));
    QCOMPARE(late.errors.front(), down);
    QCOMPARE(failureOf(anna.engine->snapshot()), std::optional(down));
    auto restarted = rig->start(anna.config, keys);
    QVERIFY(keys->calls(SoftwareKeys::Unwrap) > 0);
    QCOMPARE(keys->offThread(), 0);
    const EngineSnapshot snap = CoreRig::wait(restarted->snapshot());
    QCOMPARE(snap.state.identity.kind, IdentityKind::registered);
    QCOMPARE(snap.state.identity.username, std::optional(QStringLiteral("anna")));

    auto failing = std::make_shared<SoftwareKeys>();
    failing->failNextSign();
    auto carla = rig->start(rig->config(QStringLiteral("carla")), failing);
    const auto refused = failureOf(carla->registerUsername(QStringLiteral("carla"), DeviceDescriptor{}));
    QVERIFY(refused);
    QCOMPARE(refused->code(), EngineErrorCode::signerFailed);
    QVERIFY2(refused->message().contains(QStringLiteral("std::logic_error")), qPrintable(refused->message()));
    QCOMPARE(failing->offThread(), 0);
  }

  // The switch reaches the core: with it off a text's wire bytes are its raw bytes, with
  // it on they are fewer.
  void compressionSwitch() {
    auto& anna = rig->device(QStringLiteral("anna"));
    auto& bruno = rig->device(QStringLiteral("bruno"));
    QVERIFY(rig->befriend(anna, bruno));
    const auto text = kivo::testing::text_leaf(2 << 20, 5);
    std::map<bool, TransferDetails> got;
    for (bool on : {true, false}) {
      CoreRig::wait(anna.engine->setCompression(on));
      const QString path = rig->file(on ? QStringLiteral("on.txt") : QStringLiteral("off.txt"), text);
      const QString id = CoreRig::wait(anna.engine->send(bruno.name, {path}, {std::nullopt}, std::nullopt, std::nullopt));
      QVERIFY(anna.events.waitFor(transferIn(id, TransferPhase::delivered)));
      got[on] = CoreRig::wait(anna.engine->transferDetails(id));
    }
    QVERIFY(got[false].bytesBeforeCompression && got[false].bytesAfterCompression);
    QCOMPARE(*got[false].bytesAfterCompression, *got[false].bytesBeforeCompression);
    QVERIFY(got[true].bytesBeforeCompression && got[true].bytesAfterCompression);
    QVERIFY(*got[true].bytesAfterCompression < *got[true].bytesBeforeCompression);
  }

  // A second subscription takes the stream: the first gets none of the later events.
  // A snapshot after a subscription is taken once the core switched to it.
  void secondSubscriptionTakesTheStream() {
    auto keys = std::make_shared<SoftwareKeys>();
    auto engine = rig->start(rig->config(QStringLiteral("erik")), keys);
    kivo::uitest::EventLog first;
    kivo::uitest::EventLog second;
    first.subscribe(*engine);
    second.subscribe(*engine);
    const EngineSnapshot snap = CoreRig::wait(engine->snapshot());
    QCOMPARE(snap.state.identity.kind, IdentityKind::unregistered);
    DeviceDescriptor device;
    device.platform = QStringLiteral("linux");
    (void)CoreRig::wait(engine->registerUsername(QStringLiteral("erik"), device));
    auto registered = [](const EngineEvent& e) {
      const auto* c = std::get_if<IdentityChanged>(&e.kind);
      return c && c->identity.kind == IdentityKind::registered;
    };
    QVERIFY(second.waitFor(registered));
    QVERIFY(std::none_of(first.events.begin(), first.events.end(), registered));
    const auto it = std::find_if(second.events.begin(), second.events.end(), registered);
    QVERIFY(it->seq > snap.seq);
    QVERIFY(first.errors.isEmpty() && second.errors.isEmpty());
  }

 private:
  std::unique_ptr<CoreRig> rig;
};

QTEST_GUILESS_MAIN(NativeEngineE2e)
#include "native_engine_e2e.moc"
