#include "testing/ui_rig/ui_rig.hpp"

#include <QAccessible>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QMimeData>
#include <QQmlComponent>
#include <QTcpSocket>
#include <QTest>
#include <QTimeZone>

#include <algorithm>
#include <limits>

#include <QCoroTask>

#include "app/state/settings.hpp"
#include "app/theme/fonts.hpp"
#include "app/theme/palette.hpp"

namespace kivo::uitest {

using namespace ui;

void prepareRigProcess() {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  qputenv("QT_SCALE_FACTOR", "1");
  qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
  qputenv("QT_FONT_DPI", "96");
  qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
  // The bundled fonts only: fontconfig sees no font folder.
  qputenv("FONTCONFIG_FILE", KIVO_UI_RIG_FONTCONFIG);
}

void prepareRigApplication() {
  if (!registerKivoFonts().contains(QStringLiteral("Inter"))) qFatal("the rig: the bundled fonts did not load");
  QFont font(QStringLiteral("Inter"));
  font.setPixelSize(13);
  QGuiApplication::setFont(font);
}

// Clock

RigClock::RigClock()
    : now_(std::make_shared<QDateTime>(QDate(2025, 3, 14), QTime(10, 30), QTimeZone::systemTimeZone())) {}

Clock RigClock::clock() const {
  return [now = now_] { return *now; };
}

std::function<std::chrono::microseconds()> RigClock::micros() const {
  return [now = now_] { return std::chrono::microseconds(now->toMSecsSinceEpoch() * 1000); };
}

// Shell end

namespace {

QString argumentText(const QVariant& v) {
  if (!v.isValid()) return {};
  QString text;
  QDebug(&text).nospace().noquote() << v;
  return text;
}

QCoro::Task<ChannelReply> replyNow(ChannelReply reply) { co_return reply; }

}  // namespace

ShellEnd::ShellEnd(const QString& name) : channel_(name) {
  channel_.shell().setMethodCallHandler([this](QString method, QVariant args) {
    calls.append(args.isValid() ? method + QLatin1Char(' ') + argumentText(args) : method);
    arguments.append(args);
    if (const auto f = failures_.constFind(method); f != failures_.constEnd()) {
      const ChannelPlatformError error = *f;
      failures_.erase(f);
      return replyNow(error);
    }
    if (const auto a = answers_.constFind(method); a != answers_.constEnd()) return replyNow((*a)(args));
    return replyNow(ChannelNotImplemented{});
  });
}

void ShellEnd::answer(const QString& method, ChannelReply reply) {
  answers_.insert(method, [reply](const QVariant&) { return reply; });
}

void ShellEnd::answerWith(const QString& method, std::function<ChannelReply(const QVariant&)> fn) {
  answers_.insert(method, std::move(fn));
}

void ShellEnd::failNext(const QString& method, const QString& code, const QString& message) {
  failures_.insert(method, ChannelPlatformError{code, message, {}});
}

// Listener

RequestListener::RequestListener() {
  QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      ++connections_;
      socket->setParent(&server_);
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
        while (socket->canReadLine()) {
          const QString line = QString::fromLatin1(socket->readLine()).trimmed();
          if (line.startsWith(QLatin1String("GET ")) || line.startsWith(QLatin1String("POST ")) ||
              line.startsWith(QLatin1String("HEAD ")))
            requests_.append(line);
        }
      });
    }
  });
  if (!server_.listen(QHostAddress::LocalHost, 0)) qFatal("the rig: the listener cannot listen");
}

RequestListener::~RequestListener() { server_.close(); }

QUrl RequestListener::url(const QString& path) const {
  return QUrl(QStringLiteral("http://127.0.0.1:%1/%2").arg(server_.serverPort()).arg(path));
}

int RequestListener::requestsFor(const QString& path) const {
  const QString needle = QLatin1Char('/') + path + QLatin1Char(' ');
  return int(std::count_if(requests_.begin(), requests_.end(), [&](const QString& r) { return r.contains(needle); }));
}

// Hostile texts

namespace hostile {

QString markup() {
  return QStringLiteral("<b>bold</b> <a href=\"https://kivo.invalid/x\">link</a> &amp; <i>tilted</i><br>.txt");
}

QString image(const RequestListener& listener, const QString& path) {
  return QStringLiteral("<img src=\"%1\" width=\"40\" height=\"40\">photo.jpg").arg(listener.url(path).toString());
}

QString name255() { return QString(251, QLatin1Char('n')) + QStringLiteral(".jpg"); }

QString wideName255() { return QString(125, QChar(u'\u00e9')) + QStringLiteral("x.jpg"); }

QString emoji() {
  return QString::fromUtf16(u"\U0001F469\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466 \U0001F1E9\U0001F1EA "
                            u"\U0001F44D\U0001F3FD \U0001F3F3\uFE0F\u200D\U0001F308 party.png");
}

QString combining() {
  return QString::fromUtf16(u"Z\u0351\u0359a\u036Bl\u0352g\u0327o\u0337 e\u0301e\u0301 na\u0308i\u0308ve.txt");
}

QString note500() {
  static constexpr char32_t pattern[] = {U'a', U'\u00e9', U' ', U'\U0001F600', U'z', U'\u0416', U'.', U'\U0001F44D'};
  std::u32string runes;
  for (int i = 0; i < 500; ++i) runes.push_back(pattern[i % std::size(pattern)]);
  return QString::fromStdU32String(runes);
}

QStringList all(const RequestListener& listener) {
  return {markup(), image(listener), name255(), wideName255(), emoji(), combining(), note500()};
}

}  // namespace hostile

// Screen rig

namespace {

QCoro::Task<StartedEngine> startedNow(std::shared_ptr<EngineBackend> backend, QString saveDir) {
  co_return StartedEngine{std::move(backend), std::move(saveDir)};
}

qreal effectiveOpacity(QQuickItem* item) {
  qreal o = 1;
  for (QQuickItem* i = item; i; i = i->parentItem()) o *= i->opacity();
  return o;
}

// The part of a scene rectangle that the item's clipping ancestors let be seen.
QRectF clippedByAncestors(QQuickItem* item, QRectF scene) {
  for (QQuickItem* a = item->parentItem(); a; a = a->parentItem()) {
    if (a->clip()) scene &= a->mapRectToScene(QRectF(0, 0, a->width(), a->height()));
  }
  return scene;
}

bool isText(QQuickItem* item) { return item->inherits("QQuickText"); }
bool isTextEdit(QQuickItem* item) { return item->inherits("QQuickTextEdit"); }

constexpr int kElideNone = Qt::ElideNone;
// Rounding leaves a row a pixel or so; more than this is room an elided text could use.
constexpr qreal kRoomSlack = 2;

bool isRow(QQuickItem* item) { return item->inherits("QQuickRowLayout"); }
bool isColumn(QQuickItem* item) { return item->inherits("QQuickColumnLayout"); }

// The width of a row that none of its visible children takes: its width less the span
// from its first child's start to its last child's end.
qreal rowSlack(QQuickItem* row) {
  qreal left = std::numeric_limits<qreal>::max();
  qreal right = std::numeric_limits<qreal>::lowest();
  for (QQuickItem* child : row->childItems()) {
    if (!child->isVisible() || child->width() <= 0) continue;
    left = std::min(left, child->x());
    right = std::max(right, child->x() + child->width());
  }
  return right < left ? 0 : row->width() - (right - left);
}

// The most width a row or column layout around the item leaves free beside the part that
// holds it (a row: beside all its children; a column: beside that child), 0 when none does.
qreal roomAround(QQuickItem* item) {
  qreal room = 0;
  QQuickItem* part = item;
  for (QQuickItem* a = item->parentItem(); a; part = a, a = a->parentItem()) {
    if (isRow(a)) room = std::max(room, rowSlack(a));
    if (isColumn(a)) room = std::max(room, a->width() - part->width());
  }
  return room;
}

constexpr int kPlainText = Qt::PlainText;
constexpr int kNoWrap = 0;  // Text.NoWrap

}  // namespace

QString describe(QQuickItem* item) {
  if (!item) return QStringLiteral("(none)");
  QString text = QString::fromLatin1(item->metaObject()->className());
  if (!item->objectName().isEmpty()) text += QStringLiteral(" \"%1\"").arg(item->objectName());
  const QVariant shown = item->property("text");
  if (shown.isValid()) text += QStringLiteral(" text \"%1\"").arg(shown.toString().left(60));
  return text;
}

ScreenRig::ScreenRig() {
  engine = std::make_shared<fakes::FakeEngine>();
  setUp(engine);
}

ScreenRig::ScreenRig(std::shared_ptr<EngineBackend> backend) { setUp(std::move(backend)); }

void ScreenRig::setUp(std::shared_ptr<EngineBackend> backend) {
  if (!tmp_.isValid()) qFatal("the rig: no temporary folder");
  QDir(tmp_.path()).mkpath(QStringLiteral("save"));
  backend_ = std::move(backend);
  app_ = std::make_unique<AppContext>(
      [backend = backend_, dir = saveDir()] { return startedNow(backend, dir); });
  qml_ = std::make_unique<QQmlEngine>();
}

ScreenRig::~ScreenRig() {
  keepShots();
  delete root_.data();
  window_.reset();
  qml_.reset();
  if (engine) engine->failWaiting();
  app_.reset();
  preferences_.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QString ScreenRig::saveDir() const { return tmp_.filePath(QStringLiteral("save")); }

QString ScreenRig::preferencesFile() const { return tmp_.filePath(QStringLiteral("preferences.ini")); }

const std::shared_ptr<QSettings>& ScreenRig::preferences() {
  if (!preferences_) preferences_ = openPreferences(preferencesFile());
  return preferences_;
}

bool ScreenRig::start(int timeoutMs) {
  app_->boot();
  const bool ready = waitFor(
      [this] { return app_->bootState() == AppContext::BootState::ready && app_->scope() && app_->scope()->ready(); },
      timeoutMs);
  if (ready) markState(app_->scope()->state());
  return ready;
}

QQuickItem* ScreenRig::load(const QString& qml, QSize size, const QVariantMap& properties) {
  delete root_.data();
  QQmlComponent component(qml_.get());
  if (QFileInfo(qml).isFile()) {
    component.loadUrl(QUrl::fromLocalFile(QFileInfo(qml).absoluteFilePath()));
  } else {
    component.setData(qml.toUtf8(), QUrl::fromLocalFile(tmp_.filePath(QStringLiteral("screen.qml"))));
  }
  if (component.isError()) {
    for (const auto& e : component.errors()) qWarning().noquote() << "the rig:" << e.toString();
    return nullptr;
  }
  QObject* made = component.createWithInitialProperties(properties);
  if (!made) {
    for (const auto& e : component.errors()) qWarning().noquote() << "the rig:" << e.toString();
    return nullptr;
  }
  auto* item = qobject_cast<QQuickItem*>(made);
  if (!item) {
    qWarning() << "the rig: the component's root is no item";
    delete made;
    return nullptr;
  }
  QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
  if (!window_) window_ = std::make_unique<QQuickWindow>();
  root_ = item;
  item->setParentItem(window_->contentItem());
  resize(size);
  window_->show();
  if (!QTest::qWaitForWindowExposed(window_.get())) {
    qWarning() << "the rig: the window was not exposed";
    return nullptr;
  }
  window_->requestActivate();
  (void)QTest::qWaitForWindowActive(window_.get(), 1000);
  return item;
}

void ScreenRig::resize(QSize size) {
  if (!window_) return;
  window_->resize(size);
  if (root_) root_->setSize(QSizeF(size));
  QCoreApplication::processEvents();
}

QList<QQuickItem*> ScreenRig::items() const {
  QList<QQuickItem*> out;
  if (!window_) return out;
  QList<QQuickItem*> stack{window_->contentItem()};
  while (!stack.isEmpty()) {
    QQuickItem* item = stack.takeLast();
    if (item != window_->contentItem()) out.append(item);
    const auto children = item->childItems();
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.append(*it);
  }
  return out;
}

bool ScreenRig::covered(QQuickItem* item) const {
  if (!window_ || !item) return false;
  QQuickItem* overlay = nullptr;
  for (QQuickItem* child : window_->contentItem()->childItems()) {
    if (child->inherits("QQuickOverlay")) overlay = child;
  }
  if (!overlay || !overlay->isVisible()) return false;
  // The overlay's child the item lies in, if any: only what is painted above it can cover
  // it (a higher z, or the same z and later among the children, as a modal popup's scrim
  // comes just before its popup).
  QQuickItem* own = item;
  while (own && own->parentItem() != overlay) own = own->parentItem();
  const auto layers = overlay->childItems();
  const qsizetype ownAt = layers.indexOf(own);
  for (qsizetype i = 0; i < layers.size(); ++i) {
    QQuickItem* layer = layers[i];
    if (layer == own || !layer->isVisible()) continue;
    if (own && (layer->z() < own->z() || (layer->z() == own->z() && i < ownAt))) continue;
    // The app's popups are all modal: one still visible takes every press outside it,
    // through its exit transition too, wherever it has slid and however faded its scrim.
    return true;
  }
  return false;
}

QQuickItem* ScreenRig::settled(const QString& name, int timeoutMs) const {
  return settled([&] { return byObjectName(name); }, name, timeoutMs);
}

QQuickItem* ScreenRig::settled(const std::function<QQuickItem*()>& find, const QString& name, int timeoutMs) const {
  QQuickItem* found = nullptr;
  const bool ok = waitFor([&] {
    found = find();
    if (!found || !found->isVisible() || !found->isEnabled() || !window_) return false;
    const QRectF box = found->mapRectToScene(QRectF(0, 0, found->width(), found->height()));
    return QRectF(QPointF(0, 0), QSizeF(window_->size())).contains(box) && !covered(found);
  }, timeoutMs);
  if (!ok) qWarning().noquote() << "the rig:" << name << "did not settle where a click reaches it";
  return ok ? found : nullptr;
}

bool ScreenRig::popupsOpened(int timeoutMs) const {
  const bool ok = waitFor([&] {
    if (!window_) return true;
    for (QQuickItem* child : window_->contentItem()->childItems()) {
      if (!child->inherits("QQuickOverlay")) continue;
      for (QQuickItem* layer : child->childItems()) {
        // A popup's item is a child of the popup object; scrims have no such parent.
        QObject* popup = layer->parent();
        if (layer->isVisible() && popup && popup->inherits("QQuickPopup") && !popup->property("opened").toBool()) {
          return false;
        }
      }
    }
    return true;
  }, timeoutMs);
  if (!ok) qWarning().noquote() << "the rig: a popup did not finish opening";
  return ok;
}

QString ScreenRig::accessibleName(QQuickItem* item) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
  return iface ? iface->text(QAccessible::Name) : QString();
}

QQuickItem* ScreenRig::byObjectName(const QString& name) const {
  for (QQuickItem* item : items())
    if (item->objectName() == name) return item;
  return nullptr;
}

QQuickItem* ScreenRig::byAccessibleName(const QString& name) const {
  for (QQuickItem* item : items())
    if (item->isVisible() && accessibleName(item) == name) return item;
  return nullptr;
}

QQuickItem* ScreenRig::find(const QString& name) const {
  if (QQuickItem* item = byObjectName(name)) return item;
  return byAccessibleName(name);
}

namespace {

std::optional<QPoint> centreOf(QQuickWindow* window, QQuickItem* item) {
  if (!window || !item || !item->isVisible() || !item->isEnabled()) {
    qWarning().noquote() << "the rig: cannot reach" << describe(item);
    return std::nullopt;
  }
  const QPointF p = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  if (!QRectF(QPointF(0, 0), window->size()).contains(p)) {
    qWarning().noquote() << "the rig:" << describe(item) << "lies outside the window";
    return std::nullopt;
  }
  return p.toPoint();
}

}  // namespace

bool ScreenRig::click(QQuickItem* item, Qt::MouseButton button) {
  const auto at = centreOf(window_.get(), item);
  if (!at) return false;
  QTest::mouseClick(window_.get(), button, Qt::NoModifier, *at);
  QCoreApplication::processEvents();
  return true;
}

bool ScreenRig::hover(QQuickItem* item) {
  const auto at = centreOf(window_.get(), item);
  if (!at) return false;
  QTest::mouseMove(window_.get(), *at);
  QCoreApplication::processEvents();
  return true;
}

void ScreenRig::type(const QString& text) {
  if (!window_) return;
  // One key per code point; the event's text carries it whatever the key.
  for (const char32_t c : text.toUcs4()) {
    const QString one = QString::fromUcs4(&c, 1);
    const QString upper = one.toUpper();
    const auto k = (c < 128 && upper.size() == 1) ? Qt::Key(upper.front().unicode()) : Qt::Key_unknown;
    QTest::sendKeyEvent(QTest::Press, window_.get(), k, one, Qt::NoModifier);
    QTest::sendKeyEvent(QTest::Release, window_.get(), k, one, Qt::NoModifier);
  }
  QCoreApplication::processEvents();
}

void ScreenRig::key(Qt::Key k, Qt::KeyboardModifiers modifiers) {
  if (window_) QTest::keyClick(window_.get(), k, modifiers);
}

bool ScreenRig::drop(QQuickItem* item, const QStringList& paths) {
  const auto at = centreOf(window_.get(), item);
  if (!at) return false;
  QMimeData mime;
  QList<QUrl> urls;
  for (const QString& p : paths) urls.append(QUrl::fromLocalFile(p));
  mime.setUrls(urls);
  QDragEnterEvent enter(*at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window_.get(), &enter);
  QDragMoveEvent move(*at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window_.get(), &move);
  QDropEvent dropped(QPointF(*at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window_.get(), &dropped);
  QCoreApplication::processEvents();
  return dropped.isAccepted();
}

bool ScreenRig::waitFor(const std::function<bool()>& cond, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!cond()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(1);
  }
  return true;
}

QImage ScreenRig::grab(const QString& name) {
  if (!window_) return {};
  QImage image = window_->grabWindow();
  shots_.append({name, image});
  return image;
}

QColor ScreenRig::pixel(QPoint at) {
  if (!window_) return {};
  return window_->grabWindow().pixelColor(at);
}

double ScreenRig::drawnContrast(QQuickItem* item, QPointF behind) {
  if (!window_ || !item) return 1;
  const QImage shot = grab(QStringLiteral("contrast"));
  const QRgb ground = shot.pixel(behind.toPoint());
  const QRect box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect() & shot.rect();
  double best = 1;
  for (int y = box.top(); y <= box.bottom(); ++y) {
    for (int x = box.left(); x <= box.right(); ++x) best = std::max(best, ui::contrastRatio(shot.pixel(x, y), ground));
  }
  return best;
}

void ScreenRig::keepShots() {
  // KIVO_UI_RIG_KEEP_SHOTS names a folder that keeps every test's grabs, passed or failed.
  const QString keepAll = qEnvironmentVariable("KIVO_UI_RIG_KEEP_SHOTS");
  if ((!QTest::currentTestFailed() && keepAll.isEmpty()) || (!window_ && shots_.isEmpty())) return;
  QString folder = QStringLiteral("%1/%2/%3")
                       .arg(QTest::currentTestFailed() || keepAll.isEmpty() ? QStringLiteral(KIVO_UI_RIG_SHOTS) : keepAll,
                            QCoreApplication::applicationName(), QString::fromLatin1(QTest::currentTestFunction()));
  if (const char* tag = QTest::currentDataTag()) folder += QLatin1Char('_') + QString::fromLatin1(tag);
  folder.replace(QLatin1Char(' '), QLatin1Char('_'));
  QDir().mkpath(folder);
  int n = 0;
  for (const auto& [name, image] : shots_) image.save(QStringLiteral("%1/%2-%3.png").arg(folder).arg(++n).arg(name));
  if (window_) window_->grabWindow().save(folder + QStringLiteral("/last.png"));
  qInfo().noquote() << "the rig kept its images in" << folder;
}

QStringList ScreenRig::layoutProblems() const {
  QStringList problems;
  if (!window_) return problems;
  const QRectF windowRect = QRectF(QPointF(0, 0), window_->size()).adjusted(-0.5, -0.5, 0.5, 0.5);
  for (QQuickItem* item : items()) {
    if (!item->isVisible() || effectiveOpacity(item) <= 0.001) continue;
    const qreal w = item->width();
    const qreal h = item->height();
    if (isText(item) && !item->property("text").toString().isEmpty()) {
      const qreal cw = item->property("contentWidth").toReal();
      const qreal ch = item->property("contentHeight").toReal();
      const QRectF drawn = clippedByAncestors(item, item->mapRectToScene(QRectF(0, 0, qMax(w, cw), qMax(h, ch))));
      if (!drawn.isEmpty()) {
        const bool truncated = item->property("truncated").toBool();
        const bool elides = item->property("elide").toInt() != kElideNone;
        const bool oneLine = item->property("wrapMode").toInt() == kNoWrap || item->property("maximumLineCount").toInt() == 1;
        const qreal room = truncated && elides && oneLine ? roomAround(item) : 0;
        if (truncated && !elides) {
          problems.append(describe(item) + QStringLiteral(": cut off without an ellipsis"));
        } else if (room > kRoomSlack) {
          problems.append(describe(item) + QStringLiteral(": elided while its row or column has %1 free").arg(room));
        } else if (!truncated && cw > w + 0.5) {
          problems.append(describe(item) + QStringLiteral(": %1 wide in a box of %2").arg(cw).arg(w));
        } else if (!truncated && ch > h + 0.5) {
          problems.append(describe(item) + QStringLiteral(": %1 tall in a box of %2").arg(ch).arg(h));
        }
      }
    }
    if (w <= 0 || h <= 0) continue;
    const QRectF seen = clippedByAncestors(item, item->mapRectToScene(QRectF(0, 0, w, h)));
    if (seen.isEmpty()) continue;
    if (!windowRect.contains(seen)) {
      problems.append(describe(item) + QStringLiteral(": reaches outside the window (%1,%2 %3x%4)")
                                           .arg(seen.x())
                                           .arg(seen.y())
                                           .arg(seen.width())
                                           .arg(seen.height()));
    }
  }
  return problems;
}

bool ScreenRig::isOutside(const QString& shown) const {
  if (shown.isEmpty()) return false;
  const qsizetype cut = shown.indexOf(QChar(u'\u2026'));
  for (const QString& o : outside_) {
    if (shown.contains(o)) return true;
    if (cut < 0) continue;
    const QString front = shown.left(cut);
    const QString back = shown.mid(cut + 1);
    if (front.size() + back.size() >= 2 && o.startsWith(front) && o.endsWith(back)) return true;
  }
  return false;
}

QStringList ScreenRig::outsideTextProblems() const {
  QStringList problems;
  for (QQuickItem* item : items()) {
    if (!isText(item) && !isTextEdit(item)) continue;
    const int format = item->property("textFormat").toInt();
    if (format == kPlainText) continue;
    if (isOutside(item->property("text").toString()))
      problems.append(describe(item) + QStringLiteral(": outside text in format %1").arg(format));
  }
  return problems;
}

void ScreenRig::markOutside(const QString& text) {
  // Short texts ("a", "") would match fixed texts.
  if (text.size() >= 2 && !outside_.contains(text)) outside_.append(text);
}

void ScreenRig::markOutside(const QStringList& texts) {
  for (const QString& t : texts) markOutside(t);
}

void ScreenRig::markState(const EngineState& state) {
  if (state.identity.username) markOutside(*state.identity.username);
  for (const Contact& c : state.contacts.contacts) markOutside(c.username);
  for (const WaitingContact& c : state.contacts.waiting) markOutside(c.username);
  for (const Transfer& t : state.transfers) {
    if (t.peer) markOutside(*t.peer);
    if (t.note) markOutside(*t.note);
    if (t.status.failureText) markOutside(*t.status.failureText);
    for (const TransferFile& f : t.files) {
      markOutside(f.name);
      if (f.failureText) markOutside(*f.failureText);
      if (f.savedPath) markOutside(*f.savedPath);
    }
  }
  for (const Album& a : state.albums) {
    markOutside(a.name);
    markOutside(a.owner);
    markOutside(a.members);
  }
}

bool ScreenRig::fetchBarrier(RequestListener& listener, int timeoutMs) {
  if (!root_) return false;
  static int barriers = 0;
  const QString path = QStringLiteral("barrier-%1.png").arg(++barriers);
  QQmlComponent component(qml_.get());
  component.setData(QByteArrayLiteral("import QtQuick\nText { textFormat: Text.RichText; opacity: 0 }"), QUrl());
  std::unique_ptr<QObject> made(component.create());
  auto* probe = qobject_cast<QQuickItem*>(made.get());
  if (!probe) return false;
  probe->setProperty("text", QStringLiteral("<img src=\"%1\" width=\"1\" height=\"1\">").arg(listener.url(path).toString()));
  probe->setParentItem(root_);
  return waitFor([&] { return listener.requestsFor(path) > 0; }, timeoutMs);
}

}  // namespace kivo::uitest
