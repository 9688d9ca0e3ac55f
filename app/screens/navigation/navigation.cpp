/*
 * Opens a pane or a stack page, using the objects the root hands to install. Each opener prepares
 * both the shell pane and the page with its properties, and open picks one of them by the width of
 * the window. Invites skip that choice and are pushed at any width. push and replace meet in call,
 * which runs the StackView method of that name in the navigator's JavaScript engine. The depth is
 * read from the navigator each time, so no page count is kept here that could go stale.
 */
#include "app/screens/navigation/navigation.hpp"

#include <QDebug>
#include <QJSEngine>
#include <QJSValue>
#include <QQuickWindow>
#include <QtQml/qqml.h>

#include "app/state/entry_router.hpp"

namespace kivo::ui {

bool isDesktopWidth(qreal width) { return width >= kDesktopMinWidth; }

void Navigation::install(QQuickItem* navigator, RoutePages* pages, ShellNotifier* shell, EngineScope* scope,
                         PendingInvite* pendingInvite) {
  navigator_ = navigator;
  pages_ = pages;
  shell_ = shell;
  scope_ = scope;
  pendingInvite_ = pendingInvite;
  // Emitted after the last assignment, so a binding that reads navigator, shell or scope on this
  // signal sees the new set together.
  Q_EMIT installedChanged();
}

void Navigation::uninstall(QQuickItem* navigator) {
  // If navigator B was installed over A, a late uninstall(A) stops here and leaves B working.
  if (navigator_ != navigator) return;
  navigator_ = nullptr;
  pages_ = nullptr;
  shell_ = nullptr;
  scope_ = nullptr;
  Q_EMIT installedChanged();
}

bool Navigation::isDesktopWidth(QQuickItem* context) {
  QQuickWindow* window = context ? context->window() : nullptr;
  return window && ui::isDesktopWidth(window->width());
}

void Navigation::open(QQuickItem* context, DesktopPane pane, QQmlComponent* page, const QVariantMap& properties) {
  if (isDesktopWidth(context)) {
    if (shell_) shell_->showPane(std::move(pane));
  } else {
    push(route(page, properties));
  }
}

void Navigation::openChat(QQuickItem* context, const QString& peer) {
  open(context, ChatPane{peer}, pages_ ? pages_->conversation() : nullptr, {{QStringLiteral("peer"), peer}});
}

void Navigation::openAlbum(QQuickItem* context, const QString& albumId) {
  open(context, AlbumPane{albumId}, pages_ ? pages_->album() : nullptr, {{QStringLiteral("albumId"), albumId}});
}

void Navigation::openAddPerson(QQuickItem* context) {
  open(context, AddPersonPane{}, pages_ ? pages_->addPerson() : nullptr, {});
}

bool Navigation::canShowInvite() const {
  // The order matters: the identity is read only once the scope exists and is ready.
  return navigator_ && scope_ && scope_->ready() && scope_->identity().canUseApp();
}

void Navigation::openInvite(const QString& link) {
  if (!pendingInvite_) {
    // Nothing to keep it in: only a link that can be shown now opens.
    if (!link.trimmed().isEmpty() && canShowInvite()) push(inviteRoute(link.trimmed()));
    return;
  }
  // canShowInvite is handed over as a callback, so it is evaluated when ui::openInvite calls it,
  // not here.
  ui::openInvite(
      link, *pendingInvite_, [this] { return canShowInvite(); },
      [this](const QString& trimmed) { push(inviteRoute(trimmed)); });
}

QVariantMap Navigation::inviteRoute(const QString& link, bool mine) const {
  return route(pages_ ? pages_->invite() : nullptr, {{QStringLiteral("link"), link}, {QStringLiteral("mine"), mine}});
}

QVariantMap Navigation::route(QQmlComponent* page, const QVariantMap& properties) const {
  // fromValue stores the pointer under its own type, which call needs to read it back with
  // value<QQmlComponent*>().
  return {{QStringLiteral("page"), QVariant::fromValue(page)}, {QStringLiteral("properties"), properties}};
}

QQuickItem* Navigation::push(const QVariantMap& route) { return call("push", route); }

QQuickItem* Navigation::replace(const QVariantMap& route) { return call("replace", route); }

// StackView's operations take their arguments as a JavaScript call does, so they are
// called through the navigator's engine.
QQuickItem* Navigation::call(const char* method, const QVariantMap& route) {
  auto* page = route.value(QStringLiteral("page")).value<QQmlComponent*>();
  QJSEngine* js = navigator_ ? qjsEngine(navigator_) : nullptr;
  if (!page || !js) return nullptr;
  // The wrapper serves both to look the method up by name and as the call's "this", without which
  // the StackView function would not know its stack.
  QJSValue self = js->newQObject(navigator_);
  const QJSValue result = self.property(QString::fromLatin1(method))
                              .callWithInstance(self, {js->newQObject(page),
                                                       js->toScriptValue(route.value(QStringLiteral("properties")))});
  if (result.isError()) {
    qWarning().noquote() << "Kivo: navigation" << method << "failed:" << result.toString();
    return nullptr;
  }
  return qobject_cast<QQuickItem*>(result.toQObject());
}

void Navigation::pop() {
  // depth() is 0 without a navigator, so this also guards the qjsEngine call below from a null
  // object.
  if (depth() <= 1) return;
  QJSEngine* js = qjsEngine(navigator_);
  if (!js) return;
  QJSValue self = js->newQObject(navigator_);
  self.property(QStringLiteral("pop")).callWithInstance(self, {});
}

void Navigation::popToFirst() {
  if (depth() <= 1) return;
  QJSEngine* js = qjsEngine(navigator_);
  if (!js) return;
  QJSValue self = js->newQObject(navigator_);
  // A null argument tells StackView to pop down to its first item, where the empty argument list
  // in pop removes just the top one.
  self.property(QStringLiteral("pop")).callWithInstance(self, {QJSValue(QJSValue::NullValue)});
}

int Navigation::depth() const { return navigator_ ? navigator_->property("depth").toInt() : 0; }

}  // namespace kivo::ui
