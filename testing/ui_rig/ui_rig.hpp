#pragma once
// The screen rig: a screen of the UI in a window, over the UI's real state objects (the
// app context, its engine scope, the store and repositories) and a scripted engine, with
// the shell's and the key plug-in's channel ends, temporary preferences and a clock the
// test sets. It runs offscreen, with the software scene graph, at scale 1, in the bundled
// fonts only (KIVO_UI_RIG_MAIN prepares the process).
//
//   KIVO_UI_RIG_MAIN(ChatsScreenRig)
//   ...
//   ScreenRig rig;
//   rig.engine->scriptSnapshot(fakes::snapshotOf(1, {transfer}));
//   QVERIFY(rig.start());                              // booted, first snapshot folded
//   QVERIFY(rig.load(QStringLiteral("import Kivo.Screens\nChatsScreen {}"), {1180, 780},
//                    {{"scope", QVariant::fromValue(rig.scope())}}));
//   QVERIFY(rig.click(rig.find(QStringLiteral("Add person"))));
//   QCOMPARE(rig.engine->calls, ...);
//   QVERIFY2(rig.layoutProblems().isEmpty(), ...);     // texts fit, nothing outside
//   QVERIFY2(rig.outsideTextProblems().isEmpty(), ...); // outside texts are plain
//
// Every image grabbed, and a last grab of the window, is written under the build tree
// (shots/<program>/<test function>/) when the test function fails, and under the folder
// the environment's KIVO_UI_RIG_KEEP_SHOTS names when it passes.

#include <QColor>
#include <QDateTime>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/boot/app_context.hpp"
#include "app/engine/engine_backend.hpp"
#include "app/boot/engine_scope.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/platform_info.hpp"
#include "testing/qt/fake_engine.hpp"

namespace kivo::uitest {

// Sets what the rig's processes run with; call before the QGuiApplication exists.
void prepareRigProcess();
// After it exists: the bundled fonts and the default font (Inter).
void prepareRigApplication();

// The rig's time: starts at a fixed local time and moves only when the test moves it.
class RigClock {
 public:
  RigClock();
  QDateTime now() const { return *now_; }
  void set(const QDateTime& t) { *now_ = t; }
  void advance(std::chrono::milliseconds d) { *now_ = now_->addMSecs(d.count()); }
  // The clock the UI's state and screens take; it follows set and advance.
  ui::Clock clock() const;
  // The same time in microseconds since the epoch (the app lock's clock).
  std::function<std::chrono::microseconds()> micros() const;

 private:
  std::shared_ptr<QDateTime> now_;
};

// The shell's (or the plug-in's) end of one channel: answers each method from what the
// test scripted ("not implemented" for a method it did not script) and logs every call as
// "method <argument>", the argument in its debug form.
class ShellEnd {
 public:
  explicit ShellEnd(const QString& name);
  ShellEnd(const ShellEnd&) = delete;
  ShellEnd& operator=(const ShellEnd&) = delete;

  ui::MethodChannel& ui() { return channel_.ui(); }
  ui::MethodChannel& shell() { return channel_.shell(); }

  // Every call of `method` answers this from now on.
  void answer(const QString& method, ui::ChannelReply reply);
  // Every call of `method` answers what `fn` gives for its argument.
  void answerWith(const QString& method, std::function<ui::ChannelReply(const QVariant&)> fn);
  // The next call of `method` only fails with a platform error of that code.
  void failNext(const QString& method, const QString& code, const QString& message = {});

  QStringList calls;
  QList<QVariant> arguments;

 private:
  ui::LocalChannel channel_;
  QHash<QString, std::function<ui::ChannelReply(const QVariant&)>> answers_;
  QHash<QString, ui::ChannelPlatformError> failures_;
};

// A listener on 127.0.0.1 that records the first line of every request it gets (and
// answers none): a text pointing at it shows whether anything fetched it.
class RequestListener {
 public:
  RequestListener();
  ~RequestListener();
  RequestListener(const RequestListener&) = delete;
  RequestListener& operator=(const RequestListener&) = delete;

  // http://127.0.0.1:<port>/<path>
  QUrl url(const QString& path) const;
  // Connections taken, and the request lines read ("GET /a.png HTTP/1.1").
  int connections() const { return connections_; }
  const QStringList& requests() const { return requests_; }
  // The requests for that path.
  int requestsFor(const QString& path) const;

 private:
  QTcpServer server_;
  int connections_ = 0;
  QStringList requests_;
};

// Texts from outside that screens must show as they are.
namespace hostile {

// Markup that rich text would turn into bold, a link and an entity.
QString markup();
// An image tag pointing at the listener; a screen that fetched it asked for `path`.
QString image(const RequestListener& listener, const QString& path = QStringLiteral("hostile.png"));
// A file name of exactly 255 UTF-8 bytes (ASCII), ending in ".jpg".
QString name255();
// A file name of exactly 255 UTF-8 bytes made of two-byte letters, ending in ".jpg".
QString wideName255();
// Emoji sequences (ZWJ families, flags, skin tones) and letters with combining marks.
QString emoji();
QString combining();
// A note of exactly 500 code points, some outside the BMP.
QString note500();
// All of the above, the image pointing at the listener.
QStringList all(const RequestListener& listener);

}  // namespace hostile

class ScreenRig {
 public:
  // Over the scripted engine (engine).
  ScreenRig();
  // Over another backend (a NativeEngine of the real library); engine is then null.
  explicit ScreenRig(std::shared_ptr<ui::EngineBackend> backend);
  ~ScreenRig();
  ScreenRig(const ScreenRig&) = delete;
  ScreenRig& operator=(const ScreenRig&) = delete;

  // The scripted engine: snapshots and events in, calls logged, failNext.
  std::shared_ptr<ui::fakes::FakeEngine> engine;
  RigClock clock;
  // The shell's channels and the key plug-in's, as the shell's end.
  ShellEnd platform{QStringLiteral("kivo/platform")};
  ShellEnd fileActions{QStringLiteral("kivo/file_actions")};
  ShellEnd platformKeys{QStringLiteral("app.kivo/platform_keys")};

  // The rig's own folder (removed with it), its save folder and preferences file.
  QString dir() const { return tmp_.path(); }
  QString saveDir() const;
  QString preferencesFile() const;
  // The preferences store at that file, opened on first use and kept.
  const std::shared_ptr<QSettings>& preferences();

  // Boots the app context and waits until its scope has folded the first snapshot
  // (script one on engine first). False when it did not within the time.
  [[nodiscard]] bool start(int timeoutMs = 10000);
  ui::AppContext& app() { return *app_; }
  // Null before start.
  ui::EngineScope* scope() const { return app_->scope(); }

  QQmlEngine& qml() { return *qml_; }
  // Loads a component from QML text (or from a file when it names an existing path) into
  // a window of that size, its root sized to the window, and waits until it is exposed.
  // Null on an error (the errors are logged).
  QQuickItem* load(const QString& qml, QSize size = {1180, 780}, const QVariantMap& properties = {});
  QQuickWindow* window() const { return window_.get(); }
  QQuickItem* root() const { return root_; }
  void resize(QSize size);

  // Every item below the window's content (the overlay of popups too), depth first.
  QList<QQuickItem*> items() const;
  // The first item whose object name is `name`, else whose accessible name is `name`.
  QQuickItem* find(const QString& name) const;
  QQuickItem* byObjectName(const QString& name) const;
  QQuickItem* byAccessibleName(const QString& name) const;
  static QString accessibleName(QQuickItem* item);

  // The item named `name` once it is visible, enabled, wholly inside the window and under
  // no popup or modal scrim it is not part of, so a click reaches it; null after the time.
  [[nodiscard]] QQuickItem* settled(const QString& name, int timeoutMs = 60000) const;
  // The same for an item found by the caller each time it looks (null while not found).
  [[nodiscard]] QQuickItem* settled(const std::function<QQuickItem*()>& find, const QString& name,
                                    int timeoutMs = 60000) const;
  // Whether every popup shown has finished opening (its enter transition is over), waiting
  // up to the time; false, with a warning, if one is still sliding or fading in then.
  [[nodiscard]] bool popupsOpened(int timeoutMs = 10000) const;
  // Whether a popup (or the scrim of one) that the item is not part of stands above it: a
  // click on it would land on the popup instead, even while the popup is closing.
  bool covered(QQuickItem* item) const;

  // Input at the item's centre; false (with a warning) when the item is null, hidden,
  // disabled or outside the window.
  [[nodiscard]] bool click(QQuickItem* item, Qt::MouseButton button = Qt::LeftButton);
  [[nodiscard]] bool hover(QQuickItem* item);
  // Keys to whatever has the focus.
  void type(const QString& text);
  void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
  // Drags these local files in over the item and drops them; false when nothing took the drop.
  [[nodiscard]] bool drop(QQuickItem* item, const QStringList& paths);
  // Runs the event loop until cond holds; false after the time.
  [[nodiscard]] static bool waitFor(const std::function<bool()>& cond, int timeoutMs = 10000);

  // The window as drawn now; kept (under name) for a failing test.
  QImage grab(const QString& name);
  // The colour at a point of a fresh grab.
  QColor pixel(QPoint at);

  // How an item reads as drawn now: the strongest contrast of a pixel inside its box against
  // the pixel at `behind` (a point of the scene); 1 for a null item.
  double drawnContrast(QQuickItem* item, QPointF behind);

  // Visible texts that neither fit their box nor are elided, one-line texts elided in a
  // RowLayout or ColumnLayout around them that leaves width free beside them, and visible
  // items that reach outside the window (where their clipping ancestors let them be seen).
  // One line per problem, naming the item; empty when the layout is sound.
  QStringList layoutProblems() const;
  // Texts from outside shown in a format other than plain text: any Text or TextEdit not
  // in PlainText whose text holds one of the outside texts, whole or shortened around
  // "…". The outside texts are those marked, the hostile ones, and every name, note,
  // username, album name and failure text of the state start() found (markState).
  QStringList outsideTextProblems() const;
  void markOutside(const QString& text);
  void markOutside(const QStringList& texts);
  // Marks every outside text of the state.
  void markState(const ui::EngineState& state);

  // A barrier for fetches: shows a rich text whose image points at the listener, waits
  // until the listener has that request, and removes it again. Fetches the screen started
  // before it have reached the listener by then (one network access manager, requests in
  // order), so a test can then check that the screen asked for nothing. False after the time.
  [[nodiscard]] bool fetchBarrier(RequestListener& listener, int timeoutMs = 10000);

 private:
  void setUp(std::shared_ptr<ui::EngineBackend> backend);
  void keepShots();
  bool isOutside(const QString& shown) const;

  QTemporaryDir tmp_;
  std::shared_ptr<QSettings> preferences_;
  std::shared_ptr<ui::EngineBackend> backend_;
  std::unique_ptr<ui::AppContext> app_;
  std::unique_ptr<QQmlEngine> qml_;
  std::unique_ptr<QQuickWindow> window_;
  QPointer<QQuickItem> root_;
  QList<std::pair<QString, QImage>> shots_;
  QStringList outside_;
};

// Names an item in a problem line: its class, object name and text.
QString describe(QQuickItem* item);

}  // namespace kivo::uitest

// A Qt Test main for the rig's programs.
#define KIVO_UI_RIG_MAIN(TestObject)                          \
  int main(int argc, char** argv) {                           \
    kivo::uitest::prepareRigProcess();                        \
    QGuiApplication app(argc, argv);                          \
    kivo::uitest::prepareRigApplication();                    \
    TestObject tc;                                            \
    QTEST_SET_MAIN_SOURCE_PATH                                \
    return QTest::qExec(&tc, argc, argv);                     \
  }
