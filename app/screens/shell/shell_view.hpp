#pragma once
// The app shell's state as its QML reads it, over the shell's state and an engine scope:
// the tab and the pane by name, the chat and album the pane shows, whether there is anyone
// to list ("no one": no contacts and no guest transfers), the you row's title, and the
// pane as a one-row model whose row is replaced exactly when the pane shows another screen
// (another kind, another chat, another album), so the pane's screen is made anew then and
// kept otherwise.
//
// Tab names: "chats", "transfers", "you". Pane names: "empty", "chat", "album",
// "addPerson", "transfers", "you".

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "app/boot/engine_scope.hpp"
#include "app/state/shell_state.hpp"

namespace kivo::ui {

QString tabName(KivoTab tab);
// The tab of that name; none for another text.
std::optional<KivoTab> tabNamed(const QString& name);
QString paneName(PaneKind kind);

// One row: the pane's "kind" (its name) and "key" (the chat's peer or the album's id).
class PaneModel : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS

 public:
  enum Role { KindRole = Qt::UserRole + 1, KeyRole };

  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() || !present_ ? 0 : 1; }
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  const QString& kind() const { return kind_; }
  const QString& key() const { return key_; }
  // Replaces the row when kind or key differ.
  void show(const QString& kind, const QString& key);

 private:
  bool present_ = true;
  QString kind_ = QStringLiteral("empty");
  QString key_;
};

// The layout's measures for QML.
class ShellLayout : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  Q_INVOKABLE static qreal sidebarWidth(qreal shellWidth);
  Q_INVOKABLE static bool isWide(qreal width);
  Q_INVOKABLE static qreal youPaneWidth(qreal paneWidth);
};

class ShellView : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivo::ui::ShellNotifier* shell READ shell WRITE setShell NOTIFY shellChanged FINAL)
  Q_PROPERTY(kivo::ui::EngineScope* scope READ scope WRITE setScope NOTIFY scopeChanged FINAL)
  Q_PROPERTY(QString tab READ tab NOTIFY stateChanged FINAL)
  Q_PROPERTY(QString paneKind READ paneKind NOTIFY stateChanged FINAL)
  // The pane's chat, or its album; empty for the other panes.
  Q_PROPERTY(QString selectedPeer READ selectedPeer NOTIFY stateChanged FINAL)
  Q_PROPERTY(QString selectedAlbum READ selectedAlbum NOTIFY stateChanged FINAL)
  Q_PROPERTY(kivo::ui::PaneModel* pane READ pane CONSTANT FINAL)
  Q_PROPERTY(bool noOne READ noOne NOTIFY peopleChanged FINAL)
  Q_PROPERTY(bool hasContacts READ hasContacts NOTIFY peopleChanged FINAL)
  // Every contact's username, in the list's order.
  Q_PROPERTY(QStringList contactNames READ contactNames NOTIFY peopleChanged FINAL)
  Q_PROPERTY(bool hasGuestTransfers READ hasGuestTransfers NOTIFY peopleChanged FINAL)
  Q_PROPERTY(QString username READ username NOTIFY identityChanged FINAL)
  Q_PROPERTY(QString youTitle READ youTitle NOTIFY identityChanged FINAL)

 public:
  explicit ShellView(QObject* parent = nullptr);

  ShellNotifier* shell() const { return shell_; }
  void setShell(ShellNotifier* shell);
  EngineScope* scope() const { return scope_; }
  void setScope(EngineScope* scope);

  QString tab() const;
  QString paneKind() const;
  QString selectedPeer() const;
  QString selectedAlbum() const;
  PaneModel* pane() const { return pane_; }
  bool noOne() const { return !hasContacts_ && !hasGuestTransfers_; }
  bool hasContacts() const { return hasContacts_; }
  const QStringList& contactNames() const { return contactNames_; }
  bool hasGuestTransfers() const { return hasGuestTransfers_; }
  const QString& username() const { return username_; }
  QString youTitle() const;

  // The tab of that name; another name changes nothing.
  Q_INVOKABLE void selectTab(const QString& name);
  Q_INVOKABLE void showEmpty();
  Q_INVOKABLE void showTransfers();
  Q_INVOKABLE void showYou();

 Q_SIGNALS:
  void shellChanged();
  void scopeChanged();
  void stateChanged();
  void peopleChanged();
  void identityChanged();

 private:
  void followShell();
  void followPeople();
  void followIdentity();
  void show(DesktopPane pane);

  QPointer<ShellNotifier> shell_;
  QPointer<EngineScope> scope_;
  PaneModel* pane_;
  bool hasContacts_ = false;
  bool hasGuestTransfers_ = false;
  QStringList contactNames_;
  QString username_;
};

}  // namespace kivo::ui
