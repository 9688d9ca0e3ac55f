#pragma once
// The album screens' state as QML shows it, over an engine scope:
// - AlbumView: one album by id (gone when the list no longer holds it), its files
//   (AlbumFilesModel) and "Add files", which picks through the transfer services' picker
//   (the conversation's too);
// - AlbumCalls: the album calls of a menu or sheet, each run as one call whose
//   EngineError is toasted (albumToastText) while the caller still exists, followed by
//   finished() whatever the outcome;
// - AlbumPeopleModel: the people sheet's rows and its ticked set, taken from the members
//   once and kept while the sheet is open;
// - NewAlbumModel: the new album's name, candidates and selection.
// A failure is signalled (toast) only while the object, which lives as long as its screen
// or sheet, still exists.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <functional>

#include "app/boot/engine_scope.hpp"
#include "app/engine/selections.hpp"
#include "app/screens/chats/album_rules.hpp"
#include "app/screens/chats/keyed_rows.hpp"
#include "app/screens/transfers/transfer_services.hpp"
#include "app/state/drafts.hpp"

namespace kivo::ui::chats {

namespace album_enum {
Q_NAMESPACE
QML_NAMED_ELEMENT(AlbumAction)

// A row of the album menu. Capitalised because QML reads only enumerators that are.
enum class AlbumAction { Pin, Rename, People, Leave };
Q_ENUM_NS(AlbumAction)
}  // namespace album_enum

using album_enum::AlbumAction;

struct AlbumFileEntry {
  QString key{};  // sender, name and size
  QString name{};
  QString size{};  // formatBytes
  AlbumFileLine line{};
  bool divider = false;
  bool operator==(const AlbumFileEntry&) const = default;
};

// The rows of an album's files: a divider on every row but the last.
QList<AlbumFileEntry> albumFileEntries(const AppLocalizations& table, const QList<AlbumFile>& files);

class AlbumFilesModel : public KeyedRows<AlbumFileEntry> {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("An album view has one.")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { NameRole = Qt::UserRole + 1, SizeRole, StatusRole, RangeStartRole, RangeLengthRole, ToneRole, DividerRole };
  Q_ENUM(Role)

  explicit AlbumFilesModel(QObject* parent = nullptr);
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return rowCount(); }
  void show(const QList<AlbumFile>& files);

 Q_SIGNALS:
  void countChanged();
};

class AlbumView : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivo::ui::EngineScope* scope READ scope WRITE setScope NOTIFY scopeChanged)
  Q_PROPERTY(QString albumId READ albumId WRITE setAlbumId NOTIFY albumIdChanged)
  Q_PROPERTY(kivo::ui::TransferServices* services READ services WRITE setServices NOTIFY servicesChanged)
  Q_PROPERTY(bool present READ present NOTIFY albumChanged)
  Q_PROPERTY(kivo::ui::Album album READ album NOTIFY albumChanged)
  Q_PROPERTY(QString name READ name NOTIFY albumChanged)
  Q_PROPERTY(QString peopleText READ peopleText NOTIFY albumChanged)
  Q_PROPERTY(bool owner READ owner NOTIFY albumChanged)
  Q_PROPERTY(kivo::ui::chats::AlbumFilesModel* files READ files CONSTANT)

 public:
  explicit AlbumView(QObject* parent = nullptr);

  EngineScope* scope() const { return scope_; }
  void setScope(EngineScope* scope);
  const QString& albumId() const { return albumId_; }
  void setAlbumId(const QString& id);
  TransferServices* services() const { return services_; }
  void setServices(TransferServices* services);
  bool present() const { return album_.has_value(); }
  Album album() const { return album_.value_or(Album{}); }
  QString name() const { return album_ ? album_->name : QString(); }
  QString peopleText() const;
  bool owner() const;
  AlbumFilesModel* files() const { return files_; }

  // Picks files through the services and sends them; nothing without services or when
  // the pick is cancelled.
  Q_INVOKABLE void addFiles();
  // Sends the files to the album (the core sends them to its members).
  QCoro::Task<void> send(QList<PickedFile> files);

 Q_SIGNALS:
  void scopeChanged();
  void albumIdChanged();
  void servicesChanged();
  void albumChanged();
  void toast(const QString& text);

 private:
  void follow();
  void refresh();

  QPointer<EngineScope> scope_;
  QString albumId_;
  std::optional<Album> album_;
  QPointer<AlbumFilesSelection> selection_;
  AlbumFilesModel* files_;
  QPointer<TransferServices> services_;
};

class AlbumCalls : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivo::ui::EngineScope* scope READ scope WRITE setScope NOTIFY scopeChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

 public:
  explicit AlbumCalls(QObject* parent = nullptr);

  EngineScope* scope() const { return scope_; }
  void setScope(EngineScope* scope);
  bool busy() const { return running_ > 0; }

  // The menu's rows for the album: each {"name": "pin"|"rename"|"people"|"leave" (its
  // object name), "action" (an AlbumAction), "title", "tone"}.
  // Empty for an album the list no longer holds.
  Q_INVOKABLE QVariantList menuRows(const QString& albumId) const;
  Q_INVOKABLE bool isOwner(const QString& albumId) const;
  Q_INVOKABLE bool isPinned(const QString& albumId) const;
  Q_INVOKABLE QString nameOf(const QString& albumId) const;
  // The albums shared with the person (sharedAlbums), each {"id", "name", "people"}.
  Q_INVOKABLE QVariantList sharedWith(const QString& username) const;

  Q_INVOKABLE void create(const QString& name, const QStringList& members);
  Q_INVOKABLE void rename(const QString& albumId, const QString& name);
  Q_INVOKABLE void setMembers(const QString& albumId, const QStringList& members);
  Q_INVOKABLE void setPinned(const QString& albumId, bool pinned);
  Q_INVOKABLE void leave(const QString& albumId);

 Q_SIGNALS:
  void scopeChanged();
  void busyChanged();
  void toast(const QString& text);
  void finished();

 private:
  using Call = std::function<QCoro::Task<void>(AlbumsRepository&)>;
  void run(Call call);
  static QCoro::Task<void> runCall(QPointer<AlbumCalls> self, std::shared_ptr<AlbumsRepository> repository, Call call);

  QPointer<EngineScope> scope_;
  int running_ = 0;
};

struct AlbumPersonEntry {
  QString key{};  // the username
  bool ticked = false;
  bool owner = false;
  bool operator==(const AlbumPersonEntry&) const = default;
};

class AlbumPeopleModel : public KeyedRows<AlbumPersonEntry> {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivo::ui::EngineScope* scope READ scope WRITE setScope NOTIFY scopeChanged)
  Q_PROPERTY(QString albumId READ albumId WRITE setAlbumId NOTIFY albumIdChanged)
  Q_PROPERTY(bool present READ present NOTIFY presentChanged)
  // The user owns the album: rows can be toggled and the sheet has "Save".
  Q_PROPERTY(bool owner READ owner NOTIFY presentChanged)
  Q_PROPERTY(QStringList ticked READ ticked NOTIFY tickedChanged)

 public:
  enum Role { UsernameRole = Qt::UserRole + 1, TickedRole, OwnerRole };
  Q_ENUM(Role)

  explicit AlbumPeopleModel(QObject* parent = nullptr);
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

  EngineScope* scope() const { return scope_; }
  void setScope(EngineScope* scope);
  const QString& albumId() const { return albumId_; }
  void setAlbumId(const QString& id);
  bool present() const { return album_.has_value(); }
  bool owner() const;
  const QStringList& ticked() const { return ticked_; }

  // The owner toggles anyone but the owner; for others nothing changes.
  Q_INVOKABLE void toggle(const QString& username);

 Q_SIGNALS:
  void scopeChanged();
  void albumIdChanged();
  void presentChanged();
  void tickedChanged();

 private:
  void refresh();

  QPointer<EngineScope> scope_;
  QString albumId_;
  std::optional<Album> album_;
  bool tickedTaken_ = false;
  QStringList ticked_;
};

class NewAlbumModel : public KeyedRows<AlbumPersonEntry> {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivo::ui::EngineScope* scope READ scope WRITE setScope NOTIFY scopeChanged)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
  Q_PROPERTY(bool canCreate READ canCreate NOTIFY nameChanged)
  Q_PROPERTY(QStringList selected READ selected NOTIFY selectedChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { UsernameRole = Qt::UserRole + 1, TickedRole };
  Q_ENUM(Role)

  explicit NewAlbumModel(QObject* parent = nullptr);
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

  EngineScope* scope() const { return scope_; }
  void setScope(EngineScope* scope);
  const QString& name() const { return name_; }
  void setName(const QString& name);
  bool canCreate() const { return canCreateAlbum(name_); }
  const QStringList& selected() const { return selected_; }
  int count() const { return rowCount(); }

  Q_INVOKABLE void toggle(const QString& username);

 Q_SIGNALS:
  void scopeChanged();
  void nameChanged();
  void selectedChanged();
  void countChanged();

 private:
  void refresh();

  QPointer<EngineScope> scope_;
  QString name_;
  QStringList selected_;
};

}  // namespace kivo::ui::chats
