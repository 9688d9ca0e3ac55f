// The device info from the plug-in's "deviceInfo" answer, asked once per run, the
// descriptor made from it, and the platform rules of this build.
#include <QTest>

#include <QCoroTask>

#include "app/platform/platform_keys_channel.hpp"
#include "app/platform/device_info.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/platform_info.hpp"
#include "testing/qt/support/wait.hpp"

using namespace kivo::ui;
using kivo::uitest::wait;

namespace device_info_test {

// Wraps a ready reply in the task a method handler has to return. The reply is a parameter by
// value, so the coroutine's frame owns it.
QCoro::Task<ChannelReply> answer(ChannelReply r) { co_return r; }

// Puts the status in the map as well as in the struct, as answerOf leaves it, so a row looks like
// an answer that came over the channel.
NativeAnswer ok(QVariantMap fields) {
  fields.insert(QStringLiteral("status"), QStringLiteral("ok"));
  return NativeAnswer{QStringLiteral("ok"), std::nullopt, fields};
}

// What the desktop plug-in answers.
const QVariantMap kLinuxAnswer{{QStringLiteral("status"), QStringLiteral("ok")},
                               {QStringLiteral("name"), QStringLiteral("anna-laptop")},
                               {QStringLiteral("biometrics"), false},
                               {QStringLiteral("platform"), QStringLiteral("linux")},
                               {QStringLiteral("stableId"), QStringLiteral("3f2a")},
                               {QStringLiteral("model"), QStringLiteral("ThinkPad X1")},
                               {QStringLiteral("osVersion"), QStringLiteral("Debian 12")}};

}  // namespace device_info_test

using namespace device_info_test;

// QTest columns and QFETCH need these types known to the meta-type system. The macro belongs at
// global scope, ahead of the first use.
Q_DECLARE_METATYPE(kivo::ui::NativeAnswer)
Q_DECLARE_METATYPE(kivo::ui::DeviceInfo)

class DeviceInfoTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Column names must match the QFETCH names below, and each row gives its values in column order.
  // Whole DeviceInfo values are compared, so a field a row leaves out is expected to keep its
  // default.
  void fromAnswer_data() {
    QTest::addColumn<NativeAnswer>("answer");
    QTest::addColumn<DeviceInfo>("info");
    QTest::newRow("failed") << NativeAnswer{QStringLiteral("failed"), QStringLiteral("no native key plugin"), {}}
                            << DeviceInfo{};
    // The status decides first: the name "x" is well formed, yet must not get through.
    QTest::newRow("not ok, with fields") << NativeAnswer{QStringLiteral("unavailable"),
                                                         std::nullopt,
                                                         {{QStringLiteral("name"), QStringLiteral("x")}}}
                                         << DeviceInfo{};
    // The expected value is positional, so it follows the order of DeviceInfo's members.
    QTest::newRow("every field") << ok({{QStringLiteral("name"), QStringLiteral("Anna's Mac")},
                                        {QStringLiteral("biometrics"), true},
                                        {QStringLiteral("biometricKind"), QStringLiteral("touch")},
                                        {QStringLiteral("platform"), QStringLiteral("macos")},
                                        {QStringLiteral("stableId"), QStringLiteral("id-1")},
                                        {QStringLiteral("model"), QStringLiteral("Mac14,2")},
                                        {QStringLiteral("osVersion"), QStringLiteral("14.1")}})
                                 << DeviceInfo{QStringLiteral("Anna's Mac"), true,
                                               BiometricKind::touch,         QStringLiteral("macos"),
                                               QStringLiteral("id-1"),       QStringLiteral("Mac14,2"),
                                               QStringLiteral("14.1")};
    // The kind is read on its own: without "biometrics" that flag keeps its default while the kind
    // is still set.
    QTest::newRow("face") << ok({{QStringLiteral("biometricKind"), QStringLiteral("face")}})
                          << DeviceInfo{.biometricKind = BiometricKind::face};
    // A kind that is not known falls back to the default and costs nothing else: the name "n"
    // still arrives.
    QTest::newRow("an unknown kind, biometrics missing")
        << ok({{QStringLiteral("biometricKind"), QStringLiteral("fingerprint")},
               {QStringLiteral("name"), QStringLiteral("n")}})
        << DeviceInfo{.name = QStringLiteral("n")};
    // No field is converted: 5 does not become "5", nor the text "true" a true. A bad field loses
    // only itself, as "m" beside them shows.
    QTest::newRow("fields of other types") << ok({{QStringLiteral("name"), 5},
                                                  {QStringLiteral("biometrics"), QStringLiteral("true")},
                                                  {QStringLiteral("platform"), QVariantList{}},
                                                  {QStringLiteral("model"), QStringLiteral("m")}})
                                           << DeviceInfo{.model = QStringLiteral("m")};
  }
  void fromAnswer() {
    // This local hides the helper answer() for the rest of the function.
    QFETCH(NativeAnswer, answer);
    QFETCH(DeviceInfo, info);
    QCOMPARE(DeviceInfo::fromAnswer(answer), info);
  }

  // The two structs order their fields differently: the name comes first in the info and last in
  // the descriptor. Every text here is distinct, so two swapped fields would show up.
  void descriptorFromTheInfo() {
    const DeviceInfo info{QStringLiteral("anna-laptop"), false,
                          BiometricKind::unknown,        QStringLiteral("linux"),
                          QStringLiteral("3f2a"),        QStringLiteral("ThinkPad X1"),
                          QStringLiteral("Debian 12")};
    QCOMPARE(deviceDescriptorOf(info),
             (DeviceDescriptor{QStringLiteral("linux"), QStringLiteral("3f2a"), QStringLiteral("ThinkPad X1"),
                               QStringLiteral("Debian 12"), QStringLiteral("anna-laptop")}));
    // Only an empty platform is replaced, by "other"; the remaining texts stay empty.
    QCOMPARE(deviceDescriptorOf(DeviceInfo{}), (DeviceDescriptor{QStringLiteral("other"), {}, {}, {}, {}}));
  }

  // Asked once, also by two at the same time; the answer stays.
  void asksThePluginOnce() {
    LocalChannel channel(kPlatformKeysChannel);
    QStringList asked;
    channel.shell().setMethodCallHandler([&](QString method, QVariant arguments) {
      asked << method;
      // The call must carry an empty map. Anything else gets an empty value, which callNative
      // reports as malformed, so the comparisons below would fail.
      if (arguments != QVariant(QVariantMap{})) return answer(QVariant());
      return answer(QVariant(kLinuxAnswer));
    });
    DeviceInfoSource source(channel.ui());
    // Nothing is known before the first request has been answered.
    QCOMPARE(source.known(), std::nullopt);
    // Both requests start before either is waited for, and they are waited for in reverse order,
    // so the second has to share the first one's call and not depend on who waits first.
    auto first = source.info();
    auto second = buildDeviceDescriptor(source);
    QCOMPARE(wait(std::move(second)).stableId, QStringLiteral("3f2a"));
    QCOMPARE(wait(std::move(first)).name, QStringLiteral("anna-laptop"));
    // A third request, after the answer is in, must be served from what was kept; the list of
    // asked methods then still has one entry.
    QCOMPARE(wait(buildDeviceDescriptor(source)),
             (DeviceDescriptor{QStringLiteral("linux"), QStringLiteral("3f2a"), QStringLiteral("ThinkPad X1"),
                               QStringLiteral("Debian 12"), QStringLiteral("anna-laptop")}));
    QCOMPARE(asked, QStringList{QStringLiteral("deviceInfo")});
  }

  // "failed", and no plug-in at all: the empty info, and a descriptor of platform "other".
  void noInfoGivesOther() {
    // The channel is declared before its source, so it is destroyed after it.
    LocalChannel failing(kPlatformKeysChannel);
    failing.shell().setMethodCallHandler([](QString, QVariant) {
      // The platform "linux" is sent along on purpose: fields of a failed answer must not reach
      // the descriptor.
      return answer(QVariant(QVariantMap{{QStringLiteral("status"), QStringLiteral("failed")},
                                         {QStringLiteral("detail"), QStringLiteral("no access")},
                                         {QStringLiteral("platform"), QStringLiteral("linux")}}));
    });
    DeviceInfoSource withFailure(failing.ui());
    QCOMPARE(wait(withFailure.info()), DeviceInfo{});
    QCOMPARE(wait(buildDeviceDescriptor(withFailure)), (DeviceDescriptor{QStringLiteral("other"), {}, {}, {}, {}}));

    // No handler is set on this channel, which stands for a shell without the plug-in.
    LocalChannel bare(kPlatformKeysChannel);
    DeviceInfoSource withoutPlugin(bare.ui());
    QCOMPARE(wait(buildDeviceDescriptor(withoutPlugin)), (DeviceDescriptor{QStringLiteral("other"), {}, {}, {}, {}}));
  }

  void platformRules() {
    // As a constexpr this also checks that the rules can be worked out at compile time.
    constexpr PlatformInfo here = PlatformInfo::current();
    QVERIFY(here.desktop);
    QVERIFY(here.dropEnabled);
    QVERIFY(!here.iOS);
    QVERIFY(!here.mobileDataSetting);
    QVERIFY(!here.photoPickerEnabled);
    QCOMPARE(PlatformInfo::of(true, true), here);  // a desktop is never iOS
    // Off the desktop, iOS turns on mobile data and the photo picker together, while dropping
    // stays off.
    QCOMPARE(PlatformInfo::of(false, true), (PlatformInfo{false, true, false, true, true}));
    // Neither desktop nor iOS: everything is off.
    QCOMPARE(PlatformInfo::of(false, false), (PlatformInfo{false, false, false, false, false}));
  }
};

// Starts a core application without a GUI, which is enough for the event loop the waits run on.
// The .moc include below is needed because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(DeviceInfoTest)
#include "device_info_test.moc"
