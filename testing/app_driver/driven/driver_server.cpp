/*
 * Reads JSON requests line by line from local socket connections, acts on the running Qt Quick
 * window and its widget dialogs, and writes the answers back. A connection's data goes through
 * serve(), answer() and run(), which picks the operation. Operations that must wait are coroutines
 * built on until(), which polls a condition between short sleeps, so the app keeps processing
 * events meanwhile. Items are looked up afresh by name while polling, since the UI may create or
 * destroy them between polls. The item last typed into is remembered, so that a later key request
 * has a receiver when the window reports no focused item.
 */
#include "driver_server.hpp"

#include <QAccessible>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QListView>
#include <QLocalSocket>
#include <QPushButton>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalBlocker>
#include <QTest>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <chrono>
#include <functional>
#include <utility>

#include "app/linux/folder_dialog.hpp"
#include "app/linux/shell.hpp"
#include "app/root/kivo_app.hpp"
#include "kivo-platform-keys/password_prompt.hpp"

namespace kivo::driver {

namespace {

constexpr int kDefaultTimeout = 30000;
constexpr auto kPoll = std::chrono::milliseconds(25);

QJsonObject failure(const QString& error) { return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}}; }
// The flag is inserted last, so it replaces any "ok" already among the fields.
QJsonObject success(QJsonObject fields = {}) {
  fields.insert(QStringLiteral("ok"), true);
  return fields;
}

// A missing, negative or non-numeric timeout gives the default. 0 is kept and makes until() check
// once and give up without sleeping.
int timeoutOf(const QJsonObject& request) {
  const QJsonValue t = request.value(QStringLiteral("timeout"));
  return t.isDouble() && t.toDouble() >= 0 ? t.toInt() : kDefaultTimeout;
}

QString str(const QJsonObject& request, const char* field) { return request.value(QLatin1String(field)).toString(); }

// Used for names in error messages and also for the file names pickFiles() types into the dialog,
// so a change of the quote character would change what the dialog parses.
QString quoted(const QString& s) { return QLatin1Char('"') + s + QLatin1Char('"'); }

// Empty when the item has no accessible interface, so callers can treat "no interface" and "no
// name" alike.
QString accessibleName(QQuickItem* item) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
  return iface ? iface->text(QAccessible::Name) : QString();
}

// The item's text property when it has a non-empty one, else its accessible name.
QString textOf(QQuickItem* item) {
  const QVariant text = item->property("text");
  if (text.isValid() && text.canConvert<QString>()) {
    const QString s = text.toString();
    if (!s.isEmpty()) return s;
  }
  return accessibleName(item);
}

// Runs check every poll until it holds or the time is up (checked once more at the end).
QCoro::Task<bool> until(std::function<bool()> check, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (true) {
    if (check()) co_return true;
    if (deadline.hasExpired()) co_return false;
    auto pause = QCoro::sleepFor(kPoll);
    co_await pause;
  }
}

// A click at the item's centre in the window's coordinates.
QPointF centreOf(QQuickItem* item) { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)); }

// A key's code for a typed character: the upper-case letter's for ASCII, else unknown.
Qt::Key keyOf(QChar c) {
  if (c == QLatin1Char('\n')) return Qt::Key_Return;
  if (c == QLatin1Char('\t')) return Qt::Key_Tab;
  if (c.unicode() < 128) return Qt::Key(QString(c).toUpper().front().unicode());
  return Qt::Key_unknown;
}

// No ancestor is in a transition (a StackView's `busy`) and the item shows at full opacity.
bool settled(const QQuickItem* item) {
  qreal opacity = 1.0;
  for (const QQuickItem* i = item; i; i = i->parentItem()) {
    // An item's opacity is its own and leaves out its parents', so the product along the chain is
    // what shows. An opaque button in a page at 0.5 gives 0.5 and is not settled.
    opacity *= i->opacity();
    if (i->inherits("QQuickStackView") && i->property("busy").toBool()) return false;
  }
  return opacity > 0.99;
}

}  // namespace

DriverServer::DriverServer(shell::DesktopApp app, QObject* parent) : QObject(parent), app_(app) {
  // One signal may stand for several pending connections, hence the loop.
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      // Whether a request of the connection is running; its lines wait in the socket.
      socket->setProperty("kivoDriverBusy", false);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        // While serve() is suspended in a request, new data starts no second run, which would
        // answer requests out of order. The running loop finds the waiting lines when it gets back
        // to canReadLine(). The flag belongs to the socket, so separate connections can have
        // requests in progress at the same time.
        if (socket->property("kivoDriverBusy").toBool()) return;
        serve(QPointer<DriverServer>(this), QPointer<QLocalSocket>(socket));
      });
    }
  });
}

bool DriverServer::listen(const QString& path) {
  // On Unix a socket file left by a process that crashed would make listen() fail with the address
  // in use.
  QLocalServer::removeServer(path);
  return server_.listen(path);
}

// Answers the socket's complete lines one after another until none is left.
QCoro::Task<void> DriverServer::serve(QPointer<DriverServer> self, QPointer<QLocalSocket> socket) {
  socket->setProperty("kivoDriverBusy", true);
  while (self && socket && socket->canReadLine()) {
    const QByteArray line = socket->readLine().trimmed();
    // A blank line is skipped and gets no answer.
    if (line.isEmpty()) continue;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    QJsonObject reply;
    bool quitting = false;
    if (!doc.isObject()) {
      // Valid JSON of another kind, such as an array, leaves no parse error to report. The id is
      // null in both cases, as none can be read.
      reply = failure(error.error == QJsonParseError::NoError
                          ? QStringLiteral("the request is no JSON object")
                          : QStringLiteral("the request is no JSON object (%1)").arg(error.errorString()));
      reply.insert(QStringLiteral("id"), QJsonValue::Null);
    } else {
      const QJsonObject request = doc.object();
      quitting = request.value(QStringLiteral("op")).toString() == QStringLiteral("quit");
      auto call = self->answer(request);
      reply = co_await call;
    }
    if (!self || !socket) co_return;
    socket->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
    socket->flush();
    if (quitting && reply.value(QStringLiteral("ok")).toBool()) {
      // Queued for the event loop, so the answer is written and flushed before the shutdown
      // begins.
      QTimer::singleShot(0, &self->app_.shell, &shell::Shell::quit);
    }
  }
  if (socket) socket->setProperty("kivoDriverBusy", false);
}

QCoro::Task<QJsonObject> DriverServer::answer(QJsonObject request) {
  const QJsonValue id = request.value(QStringLiteral("id"));
  const QString op = request.value(QStringLiteral("op")).toString();
  QJsonObject reply;
  // Without a window every operation but "quit" fails here, so the methods below run() may use
  // view() when they start.
  if (!view()) {
    reply = op == QStringLiteral("quit") ? success() : failure(QStringLiteral("the UI did not load"));
  } else {
    auto call = run(op, request);
    reply = co_await call;
  }
  // The id is echoed with whatever JSON type it had. Inserting an undefined value removes the key,
  // so a request without an id gets an answer without one.
  reply.insert(QStringLiteral("id"), id);
  co_return QJsonObject(reply);
}

// The references point into answer()'s coroutine frame, which lives until the awaited operation is
// done.
QCoro::Task<QJsonObject> DriverServer::run(const QString& op, const QJsonObject& request) {
  if (op == QStringLiteral("wait")) {
    auto call = wait(request);
    co_return co_await call;
  }
  if (op == QStringLiteral("tap")) {
    auto call = tap(request);
    co_return co_await call;
  }
  if (op == QStringLiteral("type")) {
    auto call = type(request);
    co_return co_await call;
  }
  if (op == QStringLiteral("key")) co_return key(request);
  if (op == QStringLiteral("text")) {
    QQuickItem* i = item(str(request, "name"));
    if (!i) co_return failure(QStringLiteral("no item %1").arg(quoted(str(request, "name"))));
    // An item without a text property gives an empty string here, while "property" reports a
    // missing property as an error.
    co_return success({{QStringLiteral("text"), i->property("text").toString()}});
  }
  if (op == QStringLiteral("property")) {
    QQuickItem* i = item(str(request, "name"));
    if (!i) co_return failure(QStringLiteral("no item %1").arg(quoted(str(request, "name"))));
    const QString name = str(request, "property");
    const QVariant value = i->property(name.toUtf8().constData());
    if (!value.isValid()) co_return failure(QStringLiteral("%1 has no property %2").arg(quoted(str(request, "name")), quoted(name)));
    co_return success({{QStringLiteral("value"), QJsonValue::fromVariant(value)}});
  }
  if (op == QStringLiteral("texts")) co_return success({{QStringLiteral("texts"), QJsonArray::fromStringList(texts())}});
  if (op == QStringLiteral("waitText")) {
    auto call = waitText(request);
    co_return co_await call;
  }
  if (op == QStringLiteral("password")) {
    auto call = password(request);
    co_return co_await call;
  }
  if (op == QStringLiteral("pickFiles")) {
    auto call = pickFiles(request);
    co_return co_await call;
  }
  if (op == QStringLiteral("screenshot")) co_return screenshot(request);
  // This merely confirms the request; serve() starts the actual quit once the answer is sent.
  // Calling answer() directly with "quit" therefore does not end the app.
  if (op == QStringLiteral("quit")) co_return success();
  co_return failure(QStringLiteral("unknown op %1").arg(quoted(op)));
}

QQuickView* DriverServer::view() const { return app_.app.view(); }

// A shown item with the object name ends the search at once. Otherwise the first shown item with
// that accessible name wins, even over a hidden item with the object name. The hidden one is
// returned last, which lets tap() report "stayed hidden" instead of "was not found". Callers that
// need a visible item must check it themselves.
QQuickItem* DriverServer::item(const QString& name) const {
  if (name.isEmpty() || !view()) return nullptr;
  QList<QQuickItem*> open{view()->contentItem()};
  QQuickItem* hidden = nullptr;
  QQuickItem* byLabel = nullptr;
  while (!open.isEmpty()) {
    QQuickItem* i = open.takeFirst();
    if (i->objectName() == name) {
      if (i->isVisible()) return i;
      if (!hidden) hidden = i;
    } else if (!byLabel && i->isVisible() && accessibleName(i) == name) {
      byLabel = i;
    }
    // Children of hidden items are searched too, so that a hidden match can be found.
    open.append(i->childItems());
  }
  return byLabel ? byLabel : hidden;
}

QStringList DriverServer::texts() const {
  QStringList out;
  std::function<void(QQuickItem*)> visit = [&](QQuickItem* i) {
    // Skips the whole subtree of a hidden item.
    if (!i->isVisible()) return;
    const QString t = textOf(i);
    if (!t.isEmpty()) out.append(t);
    for (QQuickItem* child : i->childItems()) visit(child);
  };
  visit(view()->contentItem());
  return out;
}

QCoro::Task<QJsonObject> DriverServer::wait(const QJsonObject& request) {
  const QString name = str(request, "name");
  const int timeout = timeoutOf(request);
  auto shown = until([&] {
    QQuickItem* i = item(name);
    // item() may return a hidden match, so finding it is not enough.
    return i && i->isVisible();
  }, timeout);
  if (co_await shown) co_return success();
  co_return failure(QStringLiteral("%1 did not show within %2 ms").arg(quoted(name)).arg(timeout));
}

QCoro::Task<QJsonObject> DriverServer::tap(const QJsonObject& request) {
  const QString name = str(request, "name");
  const int timeout = timeoutOf(request);
  QPointF last(-1, -1);
  QString state = QStringLiteral("was not found");
  QPointer<QQuickItem> target;
  // The item counts as still when two successive polls find the same centre, so a tap takes at
  // least one pause. Centres (100,40), (100,48), (100,48) succeed on the third poll. The state
  // keeps the reason of the latest poll for the error message.
  auto ready = until([&] {
    QQuickItem* i = item(name);
    if (!i) {
      state = QStringLiteral("was not found");
    } else if (!i->isVisible()) {
      state = QStringLiteral("stayed hidden");
    } else if (!i->isEnabled()) {
      state = QStringLiteral("stayed disabled");
    } else if (!settled(i)) {
      // A view in a transition takes no input, and a fading item is not there yet.
      state = QStringLiteral("kept moving");
    } else {
      const QPointF at = centreOf(i);
      if (at == last) {
        target = i;
        return true;
      }
      last = at;
      state = QStringLiteral("kept moving");
      return false;
    }
    // Forgets the position, so an item that hides or gets disabled and then returns to the same
    // place must again be seen still twice.
    last = QPointF(-1, -1);
    return false;
  }, timeout);
  if (!co_await ready || !target) co_return failure(QStringLiteral("%1 %2 for %3 ms").arg(quoted(name), state).arg(timeout));
  QTest::mouseClick(view(), Qt::LeftButton, {}, centreOf(target).toPoint());
  co_return success();
}

void DriverServer::sendKey(QQuickItem* target, Qt::Key key, Qt::KeyboardModifiers modifiers, const QString& text) {
  if (!target || view()->activeFocusItem() == target) {
    QTest::sendKeyEvent(QTest::Press, view(), key, text, modifiers);
    QTest::sendKeyEvent(QTest::Release, view(), key, text, modifiers);
    return;
  }
  for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
    for (QQuickItem* i = target; i; i = i->parentItem()) {
      // A new event for each receiver, because Qt events start out accepted and an item that does
      // not want the key marks its event ignored. Press and release climb separately, so different
      // items may take them.
      QKeyEvent event(type, key, modifiers, text);
      QCoreApplication::sendEvent(i, &event);
      if (event.isAccepted()) break;
    }
  }
}

QCoro::Task<QJsonObject> DriverServer::type(const QJsonObject& request) {
  const QString name = str(request, "name");
  const int timeout = timeoutOf(request);
  auto shown = until([&] {
    QQuickItem* i = item(name);
    return i && i->isVisible() && i->isEnabled();
  }, timeout);
  if (!co_await shown) co_return failure(QStringLiteral("%1 was not shown and enabled within %2 ms").arg(quoted(name)).arg(timeout));
  QQuickItem* field = item(name);
  // Null when the item has no such property or it holds no item; the keys then go to the named
  // item itself.
  auto* input = field->property("controller").value<QQuickItem*>();
  QQuickItem* target = input ? input : field;
  target->forceActiveFocus();
  // key() falls back to this when the window has no active focus item. It is a guarded pointer, so
  // it becomes null if the item is destroyed.
  typedInto_ = target;
  for (const QChar c : str(request, "text")) sendKey(target, keyOf(c), Qt::NoModifier, QString(c));
  co_return success();
}

QJsonObject DriverServer::key(const QJsonObject& request) {
  const QString name = str(request, "key");
  const QKeySequence sequence = QKeySequence::fromString(name, QKeySequence::PortableText);
  // Rejects empty names and sequences of several keys: "Ctrl+K, Ctrl+C" has a count of 2.
  if (sequence.count() != 1 || sequence[0].key() == Qt::Key_unknown) return failure(QStringLiteral("no key %1").arg(quoted(name)));
  const Qt::Key k = sequence[0].key();
  const Qt::KeyboardModifiers modifiers = sequence[0].keyboardModifiers();
  QString text;
  if (k == Qt::Key_Return || k == Qt::Key_Enter) text = QStringLiteral("\r");
  else if (k == Qt::Key_Tab) text = QStringLiteral("\t");
  else if (k == Qt::Key_Escape) text = QString(QChar(0x1b));
  else if (k == Qt::Key_Backspace) text = QString(QChar(0x08));
  else if (k == Qt::Key_Space) text = QStringLiteral(" ");
  else if (k > 0x20 && k < 0x7f && !(modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
    text = (modifiers & Qt::ShiftModifier) ? QString(QChar(char16_t(k))) : QString(QChar(char16_t(k))).toLower();
  QQuickItem* target = view()->activeFocusItem();
  if (!target) target = typedInto_;
  sendKey(target, k, modifiers, text);
  return success();
}

QCoro::Task<QJsonObject> DriverServer::waitText(const QJsonObject& request) {
  const QString wanted = str(request, "text");
  const int timeout = timeoutOf(request);
  // Every string contains the empty one, so an empty request would succeed on the first shown
  // item.
  if (wanted.isEmpty()) co_return failure(QStringLiteral("no text to wait for"));
  auto seen = until([&] {
    QList<QQuickItem*> open{view()->contentItem()};
    while (!open.isEmpty()) {
      QQuickItem* i = open.takeFirst();
      if (!i->isVisible()) continue;
      // Both the text and the accessible name are tested, so this can match an accessible name
      // that texts() leaves out because the item also has a text.
      if (i->property("text").toString().contains(wanted) || accessibleName(i).contains(wanted)) return true;
      open.append(i->childItems());
    }
    return false;
  }, timeout);
  if (co_await seen) co_return success();
  co_return failure(QStringLiteral("no shown text contained %1 within %2 ms").arg(quoted(wanted)).arg(timeout));
}

QCoro::Task<QJsonObject> DriverServer::password(const QJsonObject& request) {
  const int timeout = timeoutOf(request);
  QPointer<platform_keys::PasswordDialog> prompt;
  auto ready = until([&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* d = qobject_cast<platform_keys::PasswordDialog*>(w);
      // The field must also be enabled, or the typed keys would be lost.
      if (d && d->isVisible() && d->field()->isEnabled()) {
        prompt = d;
        return true;
      }
    }
    return false;
  }, timeout);
  if (!co_await ready || !prompt) co_return failure(QStringLiteral("no password prompt showed within %1 ms").arg(timeout));
  auto* unlock = prompt->findChild<QPushButton*>(QStringLiteral("unlock"));
  if (!unlock) co_return failure(QStringLiteral("the password prompt has no Unlock button"));
  // Text left from an earlier attempt would otherwise become part of the password.
  prompt->field()->clear();
  QTest::keyClicks(prompt->field(), str(request, "password"));
  unlock->click();
  // Success means the password was submitted, not that it was accepted.
  co_return success();
}

QCoro::Task<QJsonObject> DriverServer::pickFiles(const QJsonObject& request) {
  const int timeout = timeoutOf(request);
  QStringList paths;
  for (const QJsonValue& p : request.value(QStringLiteral("paths")).toArray()) paths.append(p.toString());
  if (paths.isEmpty()) co_return failure(QStringLiteral("no paths to pick"));
  // The dialog picks existing files of the folder it shows.
  QString folder;
  // The paths are checked before any wait, so a bad request fails at once. Each is rewritten as an
  // absolute, cleaned path, the form in which it is compared with the dialog's selection below.
  // Relative paths start from the app's working directory.
  for (QString& p : paths) {
    const QFileInfo info(p);
    if (!info.isFile()) co_return failure(QStringLiteral("%1 is no file").arg(quoted(p)));
    p = QDir::cleanPath(info.absoluteFilePath());
    const QString dir = info.absolutePath();
    if (folder.isEmpty()) folder = dir;
    if (dir != folder) co_return failure(QStringLiteral("the files are not all in %1").arg(quoted(folder)));
  }

  auto shown = until([&] {
    QFileDialog* d = app_.files.dialog();
    return d && d->isVisible();
  }, timeout);
  if (!co_await shown) co_return failure(QStringLiteral("no file dialog showed within %1 ms").arg(timeout));
  QFileDialog* dialog = app_.files.dialog();
  auto* nameEdit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  auto* list = dialog->findChild<QListView*>(QStringLiteral("listView"));
  if (!nameEdit || !list) co_return failure(QStringLiteral("the file dialog is not Qt's own"));

  // The folder shown and the names typed (nothing selected in its list, so the dialog
  // takes the typed names, in order), then the dialog's own accept.
  dialog->setDirectory(folder);
  // Rows still selected in the list would take precedence over the typed names.
  list->selectionModel()->clear();
  QStringList names;
  for (const QString& p : paths) names.append(quoted(p));
  {
    // Without the blocker the dialog would react to the text change and could select matching rows
    // in the list again.
    const QSignalBlocker quiet(nameEdit);
    nameEdit->setText(names.join(QLatin1Char(' ')));
  }
  const QStringList chosen = dialog->selectedFiles();
  // Compares content and order before accepting. On a mismatch the dialog stays open and the
  // answer names what it would have chosen.
  if (chosen != paths) {
    co_return failure(QStringLiteral("the file dialog would choose %1").arg(chosen.join(QStringLiteral(", "))));
  }
  // QFileDialog makes accept() protected while QDialog has it public. The call is virtual, so the
  // file dialog's own version still runs.
  static_cast<QDialog*>(dialog)->accept();
  co_return success();
}

QJsonObject DriverServer::screenshot(const QJsonObject& request) {
  const QString path = str(request, "path");
  if (path.isEmpty()) return failure(QStringLiteral("no path for the screenshot"));
  const QImage image = view()->grabWindow();
  if (image.isNull()) return failure(QStringLiteral("the window could not be grabbed"));
  // Written as PNG whatever the path's extension is.
  if (!image.save(path, "PNG")) return failure(QStringLiteral("cannot write %1").arg(quoted(path)));
  return success();
}

}  // namespace kivo::driver
