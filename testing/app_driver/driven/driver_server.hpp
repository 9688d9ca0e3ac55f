#pragma once
// The in-process driver of kivo-driven: a local socket server that drives the running app
// through its real UI, for scripted sessions and demos.
//
// One JSON object per line each way. A request is {"id":N,"op":"...",...}; its answer
// {"id":N,"ok":true,...} or {"id":N,"ok":false,"error":"..."}. A connection's requests
// run one after another, in order; waiting ops keep the event loop running. Timeouts are
// in ms (the request's "timeout", 30000 when none).
//
// Items are found in the UI window (popups included), breadth first, by object name, else
// by accessible name; a shown item wins over a hidden one of the same object name.
//
//   wait      {name, timeout}      until the item is shown
//   tap       {name, timeout}      once shown, enabled and standing still: a click at its centre
//   type      {name, text, timeout} focuses the item (or its `controller` item) and types the
//                                  text as key events
//   key       {key}                one key ("Return", "Escape", "Tab", "Ctrl+A"...) to the
//                                  focused item
//   text      {name}               -> {"text": its text property}
//   property  {name, property}     -> {"value": the property as JSON}
//   texts     {}                   -> {"texts": [...]}: every shown item's text property or
//                                  else accessible name, depth first
//   waitText  {text, timeout}      until a shown item's text or accessible name contains it
//   password  {password, timeout}  the password prompt, once shown and ready: typed and submitted
//   pickFiles {paths, timeout}     the files dialog, once shown: chooses exactly these files
//                                  (existing files of one folder) through its own accept
//   screenshot {path}              the UI window as PNG
//   quit      {}                   answered, then the shell's quit (the app's real shutdown)

#include <QJsonObject>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include "app/linux/desktop_app.hpp"

class QLocalSocket;
class QQuickItem;
class QQuickView;

namespace kivo::driver {

class DriverServer : public QObject {
 public:
  DriverServer(shell::DesktopApp app, QObject* parent = nullptr);

  // Listens at path (a stale socket file there is replaced); false when it cannot.
  bool listen(const QString& path);
  QString errorString() const { return server_.errorString(); }

  // One request's answer.
  QCoro::Task<QJsonObject> answer(QJsonObject request);

 private:
  static QCoro::Task<void> serve(QPointer<DriverServer> self, QPointer<QLocalSocket> socket);
  QCoro::Task<QJsonObject> run(const QString& op, const QJsonObject& request);
  QCoro::Task<QJsonObject> wait(const QJsonObject& request);
  QCoro::Task<QJsonObject> tap(const QJsonObject& request);
  QCoro::Task<QJsonObject> type(const QJsonObject& request);
  QJsonObject key(const QJsonObject& request);
  QCoro::Task<QJsonObject> waitText(const QJsonObject& request);
  QCoro::Task<QJsonObject> password(const QJsonObject& request);
  QCoro::Task<QJsonObject> pickFiles(const QJsonObject& request);
  QJsonObject screenshot(const QJsonObject& request);

  QQuickView* view() const;
  QQuickItem* item(const QString& name) const;
  QStringList texts() const;
  // Sends one key press and release to target: through the window when it holds the
  // window's active focus, else to the item itself and up its parents until one takes it.
  void sendKey(QQuickItem* target, Qt::Key key, Qt::KeyboardModifiers modifiers, const QString& text);

  shell::DesktopApp app_;
  QLocalServer server_;
  QPointer<QQuickItem> typedInto_;
};

}  // namespace kivo::driver
