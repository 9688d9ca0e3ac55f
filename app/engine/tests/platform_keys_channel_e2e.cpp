// The platform-keys client over the real library: the core's device-key, wrap and sign
// requests reach a plug-in on the far end of the channel, and what the plug-in answers
// decides the registration they belong to.
#include <QTest>

#include <QCoroTask>

#include <memory>
#include <optional>
#include <span>
#include <stdexcept>

#include "app/engine/native_engine.hpp"
#include "app/platform/platform_keys_channel.hpp"
#include "app/platform/method_channel.hpp"
#include "kivo-core/identity/software_signer.hpp"
#include "kivo_ffi.h"
#include "testing/qt/core_rig/ui_core_rig.hpp"

using namespace kivo::ui;
using kivo::uitest::CoreRig;

namespace platform_keys_channel_e2e {

// Copies the bytes, so the result outlives the span it was made from.
QByteArray qbytes(std::span<const std::uint8_t> b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

// A view without a copy: the array must outlive it. In sign() the temporary from toByteArray()
// lives until the end of the full expression, which covers the signing.
std::span<const std::uint8_t> span(const QByteArray& b) {
  return {reinterpret_cast<const std::uint8_t*>(b.constData()), static_cast<std::size_t>(b.size())};
}

QVariantMap status(const char* s) { return {{QStringLiteral("status"), QString::fromLatin1(s)}}; }

// The plug-in's end of the channel: a software P-256 device key and a reversible wrap.
// The next sign answer can be scripted; every sign's title is kept.
class SoftwarePlugin {
 public:
  // cancel answers with a bare status, oneSignature drops all but the first signature, and
  // throwing raises from answer() before any reply is built.
  enum class NextSign { sign, cancel, oneSignature, throwing };

  // The handler captures this, so the plug-in must stay at its address while the channel can still
  // deliver calls. The key pair is generated once here, so the public key handed out matches every
  // later signature.
  explicit SoftwarePlugin(MethodChannel& shell)
      : signer_(std::make_shared<kivo::SoftwareDeviceSigner>(kivo::SoftwareDeviceSigner::generate().value())) {
    shell.setMethodCallHandler([this](QString method, QVariant arguments) {
      return answer(this, std::move(method), arguments.toMap());
    });
  }

  // One-shot: each sign request puts it back to sign, so a scripted answer affects a single
  // request.
  NextSign next = NextSign::sign;
  // Grows on cancelled and throwing requests too, so it counts the prompts asked for, not the
  // signatures made.
  QStringList signTitles;
  int wraps = 0;

 private:
  // A static coroutine that takes its method and arguments by value: the frame owns what it reads
  // and does not depend on the handler's own parameters.
  static QCoro::Task<ChannelReply> answer(SoftwarePlugin* p, QString method, QVariantMap arguments) {
    if (method == QLatin1String("sign") && p->next == NextSign::throwing) {
      // Both the reset and the title are done before the throw, because this path does not reach
      // sign(), which otherwise does them.
      p->next = NextSign::sign;
      p->signTitles.append(arguments.value(QStringLiteral("title")).toString());
      throw std::runtime_error("the plug-in broke");
    }
    co_return QVariant(p->reply(method, arguments));
  }

  QVariantMap reply(const QString& method, const QVariantMap& arguments) {
    if (method == QLatin1String("deviceKey")) {
      QVariantMap m = status("ready");
      m.insert(QStringLiteral("publicKey"), qbytes(signer_->device_key().bytes));
      return m;
    }
    if (method == QLatin1String("sign")) return sign(arguments);
    if (method == QLatin1String("wrap") || method == QLatin1String("unwrap")) {
      const QByteArray data = arguments.value(QStringLiteral("data")).toByteArray();
      const QByteArray magic("kw1:");
      // Data without the prefix did not come from wrap, so it is refused instead of being turned
      // into garbage.
      if (method == QLatin1String("unwrap") && !data.startsWith(magic)) {
        QVariantMap m = status("failed");
        m.insert(QStringLiteral("detail"), QStringLiteral("not a wrapped item"));
        return m;
      }
      if (method == QLatin1String("wrap")) ++wraps;
      QByteArray out = method == QLatin1String("wrap") ? magic : QByteArray();
      // XOR with the same byte is its own inverse, so one loop serves both ways: wrapping "a"
      // (0x61) gives "kw1:" and 0x3d, and unwrapping drops the four prefix bytes and turns 0x3d
      // back into 0x61.
      for (char c : method == QLatin1String("wrap") ? data : data.mid(magic.size())) out.append(char(c ^ 0x5c));
      QVariantMap m = status("ok");
      m.insert(QStringLiteral("bytes"), out);
      return m;
    }
    if (method == QLatin1String("deleteDeviceKey")) return status("ok");
    QVariantMap m = status("failed");
    m.insert(QStringLiteral("detail"), QStringLiteral("unknown method"));
    return m;
  }

  QVariantMap sign(const QVariantMap& arguments) {
    signTitles.append(arguments.value(QStringLiteral("title")).toString());
    // Taken and reset in one step, so the cancel return below cannot leave the script armed.
    const NextSign now = std::exchange(next, NextSign::sign);
    if (now == NextSign::cancel) return status("cancelled");
    QVariantList signatures;
    for (const QVariant& m : arguments.value(QStringLiteral("messages")).toList()) {
      // Signatures are appended in the order of the messages, one for each.
      signatures.append(qbytes(signer_->sign_now(span(m.toByteArray())).value().bytes()));
    }
    if (now == NextSign::oneSignature) signatures = signatures.mid(0, 1);
    QVariantMap m = status("signed");
    m.insert(QStringLiteral("signatures"), signatures);
    return m;
  }

  std::shared_ptr<kivo::SoftwareDeviceSigner> signer_;
};

// The two titles differ, so the recorded titles show which prompt a request used.
const PromptText registerPrompt{QStringLiteral("Create your Kivo identity"), QStringLiteral("create your Kivo identity")};
const PromptText rotatePrompt{QStringLiteral("Renew your Kivo keys"), QStringLiteral("renew your Kivo keys")};

}  // namespace platform_keys_channel_e2e

using namespace platform_keys_channel_e2e;

class PlatformKeysChannelE2e : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void aRegistrationIsSignedThroughTheChannel() {
    CoreRig rig;
    LocalChannel channel{QString(kPlatformKeysChannel)};
    SoftwarePlugin plugin(channel.shell());
    auto keys = std::make_shared<ChannelPlatformKeys>(channel.ui(), registerPrompt, rotatePrompt);
    // The plug-in has to be installed before this: starting already asks for the device key, as
    // the other test shows.
    auto engine = CoreRig::wait(NativeEngine::start(CoreRig::libraryPath(), rig.config(QStringLiteral("anna")), keys));
    DeviceDescriptor device;
    device.platform = QStringLiteral("linux");
    // Scripts the next sign answer and tries to register. It gives the engine's error, or nullopt
    // if the registration went through; other exceptions pass on to the test.
    auto failure = [&](SoftwarePlugin::NextSign next) -> std::optional<EngineError> {
      plugin.next = next;
      try {
        CoreRig::wait(engine->registerUsername(QStringLiteral("anna"), device));
      } catch (const EngineError& e) {
        return e;
      }
      return std::nullopt;
    };

    // A cancelled prompt reaches the core as cancelled, with nothing to add.
    auto e = failure(SoftwarePlugin::NextSign::cancel);
    // QVERIFY leaves the slot on failure, so the dereferences below are not reached with an empty
    // optional.
    QVERIFY(e);
    QCOMPARE(e->code(), EngineErrorCode::unlockCancelled);
    QCOMPARE(e->message(), QStringLiteral("the unlock was cancelled"));

    // One signature for the two messages is the client's failure, not the core's reading.
    e = failure(SoftwarePlugin::NextSign::oneSignature);
    QVERIFY(e);
    QCOMPARE(e->code(), EngineErrorCode::signerFailed);
    QCOMPARE(e->message(), QStringLiteral("device key signing failed: wrong number of signatures"));

    // A channel that throws is a failed answer with the type's name, never an exception.
    e = failure(SoftwarePlugin::NextSign::throwing);
    QVERIFY(e);
    QCOMPARE(e->code(), EngineErrorCode::signerFailed);
    // The text holds the exception's type, not its what() of "the plug-in broke".
    QCOMPARE(e->message(), QStringLiteral("device key signing failed: std::runtime_error"));

    // The script is back at sign, and the same engine registers the same name after three
    // failures, so a failed attempt must leave nothing behind that blocks the next.
    const Identity id = CoreRig::wait(engine->registerUsername(QStringLiteral("anna"), device));
    QCOMPARE(id.kind, IdentityKind::registered);
    QCOMPARE(id.username, QStringLiteral("anna"));
    // Four prompts: cancelled, one signature, throwing and the success, each with the registration
    // title and none with the rotation one.
    QCOMPARE(plugin.signTitles, QStringList(4, registerPrompt.title));
    QVERIFY(plugin.wraps > 0);  // the key store's items went through the plug-in's wrap

    QVERIFY(rig.callRaw(KIVO_FN_SHUTDOWN, *engine));
  }

  // No handler is set on the channel, so the client's device-key request finds nobody to answer,
  // and the start itself must fail.
  void withoutThePluginTheStartFailsOnTheDeviceKey() {
    CoreRig rig;
    LocalChannel channel{QString(kPlatformKeysChannel)};
    auto keys = std::make_shared<ChannelPlatformKeys>(channel.ui(), registerPrompt, rotatePrompt);
    try {
      auto engine =
          CoreRig::wait(NativeEngine::start(CoreRig::libraryPath(), rig.config(QStringLiteral("bruno")), keys));
      // Shuts the engine down first, because QFAIL returns from the slot.
      rig.callRaw(KIVO_FN_SHUTDOWN, *engine);
      QFAIL("the start succeeded without a plug-in");
    } catch (const EngineError& e) {
      QCOMPARE(e.code(), EngineErrorCode::keyStore);
      QCOMPARE(e.message(), QStringLiteral("the device key could not be read: no native key plugin"));
    }
  }
};

QTEST_GUILESS_MAIN(PlatformKeysChannelE2e)
#include "platform_keys_channel_e2e.moc"
