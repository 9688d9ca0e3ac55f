#pragma once
// The chats list as QML shows it: buildChatList over an engine scope's contacts, transfers,
// guest transfers and albums, rebuilt whenever one of them or a parameter changes, with
// row signals (keyed_rows.hpp). Each rebuild reads the clock once for the row times.

#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/boot/engine_scope.hpp"
#include "app/platform/platform_info.hpp"
#include "app/screens/chats/chat_rows.hpp"
#include "app/screens/chats/keyed_rows.hpp"

namespace kivo::ui::chats {

// The English table the chats screens take their texts from.
const AppLocalizations& chatsTable();

class ChatListModel : public KeyedRows<ChatListEntry> {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivo::ui::EngineScope* scope READ scope WRITE setScope NOTIFY scopeChanged)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
  Q_PROPERTY(bool compact READ compact WRITE setCompact NOTIFY compactChanged)
  Q_PROPERTY(bool pickMode READ pickMode WRITE setPickMode NOTIFY pickModeChanged)
  Q_PROPERTY(QString selectedPeer READ selectedPeer WRITE setSelectedPeer NOTIFY selectedPeerChanged)
  Q_PROPERTY(QString selectedAlbum READ selectedAlbum WRITE setSelectedAlbum NOTIFY selectedAlbumChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  // No contacts and no guest transfers.
  Q_PROPERTY(bool noOne READ noOne NOTIFY noOneChanged)

 public:
  enum Role {
    KindRole = Qt::UserRole + 1,  // ChatRowKind as int
    KeyRole,
    TitleRole,
    TightRole,
    LineTextRole,
    ToneRole,      // KivoTone
    PresenceRole,  // -1 none, else Presence
    RangeStartRole,
    RangeLengthRole,
    TimeRole,  // empty without a time
    DividerRole,
    SelectedRole,
    UsernameRole,
    MyDeviceRole,
    StatusRole,  // ContactStatus
    AlbumIdRole,
    PinnedRole,
  };
  Q_ENUM(Role)
  enum Kind { Section, Device, Person, Guest, Album, NewAlbum };
  Q_ENUM(Kind)

  explicit ChatListModel(QObject* parent = nullptr);

  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

  EngineScope* scope() const { return scope_; }
  void setScope(EngineScope* scope);
  const QString& query() const { return query_; }
  void setQuery(const QString& query);
  bool compact() const { return compact_; }
  void setCompact(bool compact);
  bool pickMode() const { return pickMode_; }
  void setPickMode(bool pick);
  const QString& selectedPeer() const { return selectedPeer_; }
  void setSelectedPeer(const QString& peer);
  const QString& selectedAlbum() const { return selectedAlbum_; }
  void setSelectedAlbum(const QString& id);
  int count() const { return rowCount(); }
  bool noOne() const { return noOne_; }

  // The time the rows read; the system's unless a test sets one.
  void setClock(Clock clock);
  // Rebuilds now (a changed clock shows at the next rebuild otherwise).
  Q_INVOKABLE void rebuild();

 Q_SIGNALS:
  void scopeChanged();
  void queryChanged();
  void compactChanged();
  void pickModeChanged();
  void selectedPeerChanged();
  void selectedAlbumChanged();
  void countChanged();
  void noOneChanged();

 private:
  template <class T>
  void change(T& member, const T& value, void (ChatListModel::*signal)());

  QPointer<EngineScope> scope_;
  QString query_;
  bool compact_ = false;
  bool pickMode_ = false;
  QString selectedPeer_;
  QString selectedAlbum_;
  bool noOne_ = true;
  Clock clock_ = systemClockNow;
};

}  // namespace kivo::ui::chats
