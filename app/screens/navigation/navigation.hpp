#pragma once
// The navigation every screen uses, as the QML singleton Navigation of Kivo.Navigation.
//
// The app has one root navigator: a StackView whose first page is the identity's first
// screen (the app shell once it may be used). The root installs it here with the pages
// that the navigation pushes (RoutePages), the shell's state, the engine scope and the
// pending invite; until then, and after it goes, nothing is pushed.
//
// The wide layout starts at a window width of 720 (720 itself is wide). In it, openChat,
// openAlbum and openAddPerson show their pane in the shell; in the narrow one they push a
// page (a conversation, an album, the add-person screen) whose close action pops it.
// openInvite pushes the invite confirmation over everything when the engine has folded its
// first snapshot, the navigator is there and the identity can use the app; otherwise it
// keeps the link as the pending invite, which the root opens later. A blank link is
// ignored. None of them reports an error.
//
// A route is a map {"page": Component, "properties": map}, as inviteRoute gives it.

#include <QObject>
#include <QPointer>
#include <QQmlComponent>
#include <QQuickItem>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/boot/engine_scope.hpp"
#include "app/state/invites.hpp"
#include "app/state/shell_state.hpp"

namespace kivo::ui {

// The narrowest window that takes the wide layout.
inline constexpr qreal kDesktopMinWidth = 720;

// True from 720 logical pixels on.
bool isDesktopWidth(qreal width);

// The pages the navigation pushes; each is made with the properties named beside it.
class RoutePages : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // {"peer"}
  Q_PROPERTY(QQmlComponent* conversation MEMBER conversation_ NOTIFY changed FINAL)
  // {"albumId"}
  Q_PROPERTY(QQmlComponent* album MEMBER album_ NOTIFY changed FINAL)
  // {}
  Q_PROPERTY(QQmlComponent* addPerson MEMBER addPerson_ NOTIFY changed FINAL)
  // {"link", "mine"}
  Q_PROPERTY(QQmlComponent* invite MEMBER invite_ NOTIFY changed FINAL)

 public:
  using QObject::QObject;

  QQmlComponent* conversation() const { return conversation_; }
  QQmlComponent* album() const { return album_; }
  QQmlComponent* addPerson() const { return addPerson_; }
  QQmlComponent* invite() const { return invite_; }

 Q_SIGNALS:
  void changed();

 private:
  QQmlComponent* conversation_ = nullptr;
  QQmlComponent* album_ = nullptr;
  QQmlComponent* addPerson_ = nullptr;
  QQmlComponent* invite_ = nullptr;
};

class Navigation : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // The root navigator; null until the root installs one.
  Q_PROPERTY(QQuickItem* navigator READ navigator NOTIFY installedChanged FINAL)
  Q_PROPERTY(kivo::ui::ShellNotifier* shell READ shell NOTIFY installedChanged FINAL)
  Q_PROPERTY(kivo::ui::EngineScope* scope READ scope NOTIFY installedChanged FINAL)
  Q_PROPERTY(qreal desktopMinWidth READ desktopMinWidth CONSTANT FINAL)

 public:
  using QObject::QObject;

  QQuickItem* navigator() const { return navigator_; }
  ShellNotifier* shell() const { return shell_; }
  EngineScope* scope() const { return scope_; }
  static qreal desktopMinWidth() { return kDesktopMinWidth; }

  // The root's navigator and what the operations use; replaces an earlier one.
  Q_INVOKABLE void install(QQuickItem* navigator, kivo::ui::RoutePages* pages, kivo::ui::ShellNotifier* shell,
                           kivo::ui::EngineScope* scope, kivo::ui::PendingInvite* pendingInvite);
  // Forgets the navigator when it is the installed one (the pending invite stays, so a
  // link given meanwhile still waits).
  Q_INVOKABLE void uninstall(QQuickItem* navigator);

  // The item's window is at least 720 wide; false for an item without a window.
  Q_INVOKABLE static bool isDesktopWidth(QQuickItem* context);

  Q_INVOKABLE void openChat(QQuickItem* context, const QString& peer);
  Q_INVOKABLE void openAlbum(QQuickItem* context, const QString& albumId);
  Q_INVOKABLE void openAddPerson(QQuickItem* context);
  Q_INVOKABLE void openInvite(const QString& link);
  // The invite confirmation's route for the link.
  Q_INVOKABLE QVariantMap inviteRoute(const QString& link, bool mine = false) const;

  // On the root navigator: the new page (null when nothing is installed or the route has
  // no page); replace swaps the top page; pop closes the top page unless it is the first.
  Q_INVOKABLE QQuickItem* push(const QVariantMap& route);
  Q_INVOKABLE QQuickItem* replace(const QVariantMap& route);
  Q_INVOKABLE void pop();
  Q_INVOKABLE void popToFirst();
  // Pages on the navigator, the first included; 0 without one.
  Q_INVOKABLE int depth() const;

  // True when an invite can be shown now (see the header's note).
  bool canShowInvite() const;

 Q_SIGNALS:
  void installedChanged();

 private:
  QVariantMap route(QQmlComponent* page, const QVariantMap& properties) const;
  QQuickItem* call(const char* method, const QVariantMap& route);
  // Wide: shows the pane; narrow: pushes the page.
  void open(QQuickItem* context, DesktopPane pane, QQmlComponent* page, const QVariantMap& properties);

  QPointer<QQuickItem> navigator_;
  QPointer<RoutePages> pages_;
  QPointer<ShellNotifier> shell_;
  QPointer<EngineScope> scope_;
  QPointer<PendingInvite> pendingInvite_;
};

}  // namespace kivo::ui
