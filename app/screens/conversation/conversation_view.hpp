#pragma once
// The state the conversation's QML reads, each object notifying only when what it shows
// changed:
// - TimelineModel: the timeline's entries newest first (row 0 is the newest entry, so a
//   list laid out bottom to top shows it at the foot). A new entry list is applied as the
//   rows that differ between the old and the new one (a common head and tail stay), so a
//   transfer's progress, which leaves the entries as they are, changes no row.
// - ConversationView: the screen's header, notices, composer and tray state over the
//   peer's contact, the link, the conversation's transfers and the draft; the send with its
//   metered question (askMobileData, then answerMobileData) and the queue for Wi-Fi; the
//   selection the details panel shows.
// - ConversationBubble: one file of one transfer as a bubble: its file item, the live
//   time left while it moves (the shared live figures), and the actions it is given.

#include <QAbstractListModel>
#include <QDate>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

#include "app/engine/file_item.hpp"
#include "app/screens/conversation/bubbles/bubble_view.hpp"
#include "app/screens/conversation/conversation_rules.hpp"
#include "app/screens/transfers/transfer_services.hpp"

namespace kivo::ui {
class ConversationSelection;
class TransferSelection;
}  // namespace kivo::ui

namespace kivo::ui::conversation {

namespace route_enum {
Q_NAMESPACE
QML_NAMED_ELEMENT(PeerRoute)

// The header's dot: online (direct), online over the relay, or offline. Capitalised
// because QML reads only enumerators that are.
enum class PeerRoute { Online, Relayed, Offline };
Q_ENUM_NS(PeerRoute)
}  // namespace route_enum

namespace timeline_enum {
Q_NAMESPACE
QML_NAMED_ELEMENT(TimelineKind)

// A timeline row: a day pill or one file of a transfer.
enum class TimelineKind { Day, File };
Q_ENUM_NS(TimelineKind)
}  // namespace timeline_enum

using route_enum::PeerRoute;
using timeline_enum::TimelineKind;

class TimelineModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A conversation view makes its timeline.")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { KindRole = Qt::UserRole + 1, KeyRole, TransferIdRole, FileIndexRole, DayTextRole };
  Q_ENUM(Role)

  explicit TimelineModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(entries_.size()); }

  // The entries in timeline order (oldest first).
  const QList<Entry>& entries() const { return entries_; }
  void setEntries(QList<Entry> entries);
  // The day pills' texts follow today.
  void setToday(QDate today, const AppLocalizations* table);

 Q_SIGNALS:
  void countChanged();

 private:
  const Entry& atRow(int row) const { return entries_[entries_.size() - 1 - row]; }

  QList<Entry> entries_;
  QDate today_;
  const AppLocalizations* table_ = nullptr;
};

class ConversationView : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_MOC_INCLUDE("app/state/drafts.hpp")
  Q_PROPERTY(kivo::ui::TransferServices* services READ services WRITE setServices NOTIFY inputsChanged)
  Q_PROPERTY(QString peer READ peer WRITE setPeer NOTIFY inputsChanged)
  // The item whose being shown decides whether toasts and state changes still happen.
  Q_PROPERTY(QObject* context READ context WRITE setContext NOTIFY inputsChanged)

  Q_PROPERTY(bool guest READ guest NOTIFY inputsChanged)
  Q_PROPERTY(QString title READ title NOTIFY headerChanged)
  Q_PROPERTY(QString status READ status NOTIFY headerChanged)
  Q_PROPERTY(kivo::ui::conversation::PeerRoute dot READ dot NOTIFY headerChanged)
  Q_PROPERTY(bool connected READ connected NOTIFY headerChanged)
  Q_PROPERTY(bool linkOffline READ linkOffline NOTIFY headerChanged)
  Q_PROPERTY(bool keyChanged READ keyChanged NOTIFY headerChanged)
  Q_PROPERTY(QString keyChangedText READ keyChangedText NOTIFY inputsChanged)
  Q_PROPERTY(QString dropText READ dropText NOTIFY inputsChanged)
  Q_PROPERTY(kivo::ui::conversation::TimelineModel* timeline READ timeline CONSTANT)

  Q_PROPERTY(kivo::ui::DraftNotifier* draft READ draft NOTIFY inputsChanged)
  Q_PROPERTY(bool sending READ sending NOTIFY sendingChanged)
  // The send action is given: files, no rename problem, no send under way.
  Q_PROPERTY(bool canSend READ canSend NOTIFY trayChanged)
  // One {"displayName", "size", "path", "stem", "extension", "problem"} per draft file,
  // problem "" or "empty", "invalid", "tooLong".
  Q_PROPERTY(QVariantList trayFiles READ trayFiles NOTIFY trayChanged)
  Q_PROPERTY(QString note READ note NOTIFY trayChanged)
  // The shared albums ({"id", "name", "people"}) and the draft's album among them.
  Q_PROPERTY(QVariantList sharedAlbums READ sharedAlbums NOTIFY trayChanged)
  Q_PROPERTY(QString albumName READ albumName NOTIFY trayChanged)
  Q_PROPERTY(bool hasAlbum READ hasAlbum NOTIFY trayChanged)

  Q_PROPERTY(QString selectedId READ selectedId NOTIFY selectionChanged)
  Q_PROPERTY(int selectedFile READ selectedFile NOTIFY selectionChanged)

 public:
  explicit ConversationView(QObject* parent = nullptr);
  ~ConversationView() override;

  TransferServices* services() const { return services_; }
  void setServices(TransferServices* services);
  const QString& peer() const { return peer_; }
  void setPeer(const QString& peer);
  QObject* context() const;
  void setContext(QObject* context);

  bool guest() const { return peer_ == kGuestPeer; }
  QString title() const { return header_.title; }
  QString status() const { return header_.status; }
  PeerRoute dot() const;
  bool connected() const { return reach_.connected; }
  bool linkOffline() const { return reach_.linkOffline; }
  bool keyChanged() const { return reach_.keyChanged; }
  QString keyChangedText() const;
  QString dropText() const;
  TimelineModel* timeline() const { return timeline_; }
  const Reachability& reachability() const { return reach_; }

  DraftNotifier* draft() const { return draft_; }
  bool sending() const { return sending_; }
  bool canSend() const;
  QVariantList trayFiles() const;
  QString note() const;
  QVariantList sharedAlbums() const;
  QString albumName() const;
  bool hasAlbum() const;

  QString selectedId() const { return selectedId_; }
  int selectedFile() const { return selectedFile_; }

  // The draft's changes.
  Q_INVOKABLE void rename(int index, const QString& stem);
  Q_INVOKABLE void removeAt(int index);
  Q_INVOKABLE void setNote(const QString& text);
  Q_INVOKABLE void setAlbum(const QString& albumId);
  Q_INVOKABLE void removeAlbum();
  // Files dropped on the conversation: local paths or file URLs; unreadable ones are left
  // out, paths already in the draft are not added again.
  Q_INVOKABLE void addDropped(const QStringList& urls);
  // Opens the file picker and adds the chosen files to the draft.
  Q_INVOKABLE void pick();
  // Sends the draft: at once, or after the metered question (askMobileData).
  Q_INVOKABLE void send();
  // The metered question's answer: 0 wait for Wi-Fi, 1 send now, anything else dismissed.
  Q_INVOKABLE void answerMobileData(int choice);
  // Takes the answer from the question's dialog route (its finished(value): "wait",
  // "sendNow", or none); a route that ends after the view is gone is not heard.
  Q_INVOKABLE void answerWith(QObject* route);
  Q_INVOKABLE void select(const QString& transferId, int fileIndex);
  Q_INVOKABLE void clearSelection();

  // The send as a task, for tests.
  QCoro::Task<void> sendTask();

 Q_SIGNALS:
  void inputsChanged();
  void headerChanged();
  void trayChanged();
  void sendingChanged();
  void selectionChanged();
  // Ask before a metered send: "Send <size> on mobile data?", with its body and actions.
  void askMobileData(const QString& title, const QString& body, const QString& waitText, const QString& sendText);
  // The metered question closed (the answer as answerMobileData takes it).
  void mobileDataAnswered(int choice);

 private Q_SLOTS:
  void routeFinished(const QVariant& value);

 private:
  void follow();
  void updateHeader();
  void updateTimeline();
  QList<Transfer> transfers() const;
  bool shown() const;
  void setSending(bool sending);

  QPointer<TransferServices> services_;
  QString peer_;
  QPointer<QObject> context_;
  bool contextSet_ = false;
  QPointer<ConversationSelection> conversation_;
  QPointer<DraftNotifier> draft_;
  QList<QMetaObject::Connection> connections_;
  std::unique_ptr<AppLocalizations> table_;
  TimelineModel* timeline_ = nullptr;
  Reachability reach_;
  Header header_;
  bool sending_ = false;
  bool asking_ = false;
  QString selectedId_;
  int selectedFile_ = -1;
};

class ConversationBubble : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivo::ui::TransferServices* services READ services WRITE setServices NOTIFY inputsChanged)
  Q_PROPERTY(QString transferId READ transferId WRITE setTransferId NOTIFY inputsChanged)
  Q_PROPERTY(int fileIndex READ fileIndex WRITE setFileIndex NOTIFY inputsChanged)

  // The transfer is there and has this file.
  Q_PROPERTY(bool present READ present NOTIFY changed)
  // What the file bubble is given.
  Q_PROPERTY(kivo::ui::FileItemValue file READ file NOTIFY changed)
  Q_PROPERTY(QString name READ name NOTIFY changed)
  Q_PROPERTY(bool outgoing READ outgoing NOTIFY changed)
  // The file state's name (fileStateName: "FileSending", "FileHeld(3)", ...).
  Q_PROPERTY(QString stateName READ stateName NOTIFY changed)
  Q_PROPERTY(QString stateWord READ stateWord NOTIFY changed)
  Q_PROPERTY(qint64 size READ size NOTIFY changed)
  Q_PROPERTY(qint64 bytesDone READ bytesDone NOTIFY changed)
  // Seconds left while the file moves and the figures know it; -1 otherwise.
  Q_PROPERTY(qint64 timeLeftSeconds READ timeLeftSeconds NOTIFY changed)
  Q_PROPERTY(QString note READ note NOTIFY changed)
  Q_PROPERTY(QDateTime created READ created NOTIFY changed)
  Q_PROPERTY(bool last READ last NOTIFY changed)
  Q_PROPERTY(bool guest READ guest NOTIFY changed)
  Q_PROPERTY(bool moving READ moving NOTIFY changed)
  Q_PROPERTY(bool canPause READ canPause NOTIFY changed)
  Q_PROPERTY(bool canResume READ canResume NOTIFY changed)
  Q_PROPERTY(bool canSendAgain READ canSendAgain NOTIFY changed)
  Q_PROPERTY(bool canRetry READ canRetry NOTIFY changed)
  Q_PROPERTY(bool canDownloadNow READ canDownloadNow NOTIFY changed)

 public:
  explicit ConversationBubble(QObject* parent = nullptr);
  ~ConversationBubble() override;

  TransferServices* services() const { return services_; }
  void setServices(TransferServices* services);
  const QString& transferId() const { return transferId_; }
  void setTransferId(const QString& id);
  int fileIndex() const { return fileIndex_; }
  void setFileIndex(int index);

  const std::optional<FileItem>& item() const { return item_; }
  bool present() const { return item_.has_value(); }
  FileItemValue file() const { return FileItemValue(item_.value_or(FileItem{})); }
  QString name() const { return item_ ? item_->name : QString(); }
  bool outgoing() const { return !item_ || item_->direction == FileDirection::outgoing; }
  QString stateName() const { return item_ ? fileStateName(item_->state) : QString(); }
  QString stateWord() const;
  qint64 size() const { return item_ ? item_->size : 0; }
  qint64 bytesDone() const { return item_ ? item_->bytesDone : 0; }
  qint64 timeLeftSeconds() const { return item_ && item_->timeLeft ? item_->timeLeft->count() : -1; }
  QString note() const { return item_ ? item_->note.value_or(QString()) : QString(); }
  QDateTime created() const { return item_ ? item_->created : QDateTime(); }
  bool last() const { return actions_.last; }
  bool guest() const { return guest_; }
  bool moving() const { return actions_.moving; }
  bool canPause() const { return actions_.pause; }
  bool canResume() const { return actions_.resume; }
  bool canSendAgain() const { return actions_.sendAgain; }
  bool canRetry() const { return actions_.retry; }
  bool canDownloadNow() const { return actions_.downloadNow; }
  bool watchesFigures() const { return !figuresId_.isEmpty(); }

 Q_SIGNALS:
  void inputsChanged();
  void changed();

 private:
  void follow();
  void update();
  void holdFigures(bool hold);

  QPointer<TransferServices> services_;
  QString transferId_;
  int fileIndex_ = -1;
  QPointer<TransferSelection> selection_;
  QMetaObject::Connection selectionConnection_;
  QString figuresId_;
  QPointer<LiveFigures> figures_;
  QMetaObject::Connection figuresConnection_;
  std::optional<FileItem> item_;
  TileActions actions_;
  bool guest_ = false;
};

}  // namespace kivo::ui::conversation
