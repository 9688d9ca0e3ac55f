/*
 * Builds popups from the module's QML files and gives the caller a route to wait on. Dialogs and
 * sheets share open(), which creates the popup, ties it to the window and attaches the route; the
 * show functions then add what is theirs and call the popup's own open. When nothing can be opened
 * the caller still gets a route, so it can connect to finished without a null check.
 */
#include "app/components/overlays/kivo_overlays.hpp"

#include <QMetaObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QUrl>
#include <QtQml/qqml.h>

#include "app/components/overlays/live_region.hpp"

namespace kivo::ui {

namespace {

const QString kModuleUrl = QStringLiteral("qrc:/qt-project.org/imports/Kivo/Overlays/");

void logErrors(const QList<QQmlError>& errors) {
  for (const QQmlError& e : errors) qWarning().noquote() << "overlays:" << e.toString();
}

// A route that opened nothing: it completes with none once the caller has connected to it.
OverlayRoute* emptyRoute(QObject* parent) {
  auto* route = new OverlayRoute(parent);
  QQmlEngine::setObjectOwnership(route, QQmlEngine::CppOwnership);
  // Queued, because a signal emitted before the return would reach nobody; it runs when control is
  // back in the event loop.
  QMetaObject::invokeMethod(
      route,
      [route] {
        route->completeEmpty();
        route->deleteLater();
      },
      Qt::QueuedConnection);
  return route;
}

}  // namespace

KivoOverlays::KivoOverlays(QObject* parent) : QObject(parent) {
  // toasts_ is a member, so the QML engine must never delete it.
  QQmlEngine::setObjectOwnership(&toasts_, QQmlEngine::CppOwnership);
}

KivoOverlays::~KivoOverlays() = default;

KivoOverlays* KivoOverlays::of(QQmlEngine* engine) {
  if (!engine) return nullptr;
  int type = qmlTypeId("Kivo.Overlays", 1, 0, "KivoOverlays");
  if (type < 0) {
    // The module's types are registered when it is first imported.
    QQmlComponent importer(engine);
    importer.setData("import QtQml\nimport Kivo.Overlays\nQtObject {}", QUrl());
    type = qmlTypeId("Kivo.Overlays", 1, 0, "KivoOverlays");
  }
  return type < 0 ? nullptr : engine->singletonInstance<KivoOverlays*>(type);
}

OverlayRoute* KivoOverlays::open(QQuickItem* context, const QString& file, QVariantMap properties, QObject** made) {
  *made = nullptr;
  QQuickWindow* window = context ? context->window() : nullptr;
  QQmlEngine* engine = context ? qmlEngine(context) : nullptr;
  // An item created from C++ may have no engine of its own; the singleton's engine serves instead.
  if (!engine) engine = qmlEngine(this);
  if (!window || !engine) return emptyRoute(this);

  // Made before the popup, which takes it as an initial property, and so without a parent until
  // the popup exists.
  auto* route = new OverlayRoute();
  // This is the popup's visual parent; the QObject parent that decides its lifetime is set
  // separately below.
  properties.insert(QStringLiteral("parent"), QVariant::fromValue(window->contentItem()));
  properties.insert(QStringLiteral("route"), QVariant::fromValue(route));
  QQmlComponent component(engine, QUrl(kModuleUrl + file));
  QObject* popup = component.isReady() ? component.createWithInitialProperties(properties) : nullptr;
  if (!popup) {
    logErrors(component.errors());
    // No popup has taken the route over, so it is freed here and replaced by one that completes by
    // itself.
    delete route;
    return emptyRoute(this);
  }
  // The popup belongs to the window's content (it goes with the window), the route to it.
  QQmlEngine::setObjectOwnership(popup, QQmlEngine::CppOwnership);
  // A parentless object returned to QML would otherwise be the JavaScript engine's to collect; the
  // route must last until it completes.
  QQmlEngine::setObjectOwnership(route, QQmlEngine::CppOwnership);
  popup->setParent(window->contentItem());
  route->setParent(popup);
  route->attach(popup);
  *made = popup;
  return route;
}

OverlayRoute* KivoOverlays::showKivoDialog(QQuickItem* context, const QString& title, const QString& message,
                                           const QVariantList& actions) {
  return showKivoDialog(context, title, message, dialogActionsOf(actions));
}

OverlayRoute* KivoOverlays::showKivoDialog(QQuickItem* context, const QString& title, const QString& message,
                                           const QList<KivoDialogAction>& actions) {
  QObject* popup = nullptr;
  OverlayRoute* route = open(context, QStringLiteral("KivoDialog.qml"),
                             {{QStringLiteral("title"), title},
                              {QStringLiteral("message"), message},
                              {QStringLiteral("actions"), toVariantList(actions)}},
                             &popup);
  // Opened only now that the route is attached, so no closing signal can be missed.
  if (popup) QMetaObject::invokeMethod(popup, "open");
  return route;
}

OverlayRoute* KivoOverlays::showKivoSheet(QQuickItem* context, QQmlComponent* builder, bool dismissible) {
  if (!builder) return emptyRoute(this);
  QObject* popup = nullptr;
  OverlayRoute* route =
      open(context, QStringLiteral("KivoSheetPopup.qml"), {{QStringLiteral("dismissible"), dismissible}}, &popup);
  // Here the route is an empty one that already completes on its own.
  if (!popup) return route;

  // The content, made in the context its component was written in, with the route.
  QQmlContext* creation = builder->creationContext() ? builder->creationContext() : qmlContext(context);
  // Creation is split in two so that the route is in place before the content's bindings and
  // onCompleted handlers run.
  QObject* made = builder->beginCreate(creation);
  if (made) {
    // Content without a route property is allowed; setting one it lacks would be reported as an
    // error.
    if (made->metaObject()->indexOfProperty("route") >= 0) {
      builder->setInitialProperties(made, {{QStringLiteral("route"), QVariant::fromValue(route)}});
    }
    builder->completeCreate();
  }
  auto* body = qobject_cast<QQuickItem*>(made);
  if (!body) {
    logErrors(builder->errors());
    if (made) qWarning() << "overlays: a sheet's content must be an item";
    // made is null when creation failed, and deleting null does nothing.
    delete made;
    // Its destruction completes the route with none.
    popup->deleteLater();
    return route;
  }
  QQmlEngine::setObjectOwnership(body, QQmlEngine::CppOwnership);
  // As the popup's child, the content is deleted with it.
  body->setParent(popup);
  popup->setProperty("body", QVariant::fromValue(body));
  QMetaObject::invokeMethod(popup, "open");
  return route;
}

bool KivoOverlays::yesNoAnswer(const QVariant& value) const { return kivo::ui::yesNoAnswer(value); }

QString KivoOverlays::meteredSendAnswer(const QVariant& value) const {
  const auto answer = kivo::ui::meteredSendAnswer(value);
  // QML has no optional, so neither answer becomes an empty string.
  return answer ? meteredSendValue(*answer) : QString();
}

void KivoOverlays::announce(QObject* target) const { kivo::ui::announce(target); }

}  // namespace kivo::ui
