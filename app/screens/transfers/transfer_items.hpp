#pragma once
// The state the transfer screens' QML reads, each object notifying only when what it
// shows changed:
// - TransfersScreenState: the groups, sections, title action and waiting sends of the
//   screen, rebuilt when the transfer list or the waiting sends change, with "today" taken
//   from the clock at each rebuild; and the transfer shown in the side panel, cleared when
//   that transfer leaves the list; the list's rows as a model (transfer_list.hpp).
// - TransferItem: one transfer as a row (live figures watched only while it moves) or as
//   the details and the menu (live figures always watched).
// - ActiveSpeed: the "Active" label with the summed speed of the active transfers.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/screens/transfers/transfer_list.hpp"
#include "app/screens/transfers/transfer_rules.hpp"
#include "app/screens/transfers/transfer_services.hpp"

namespace kivo::ui {

namespace transfer_enum {
Q_NAMESPACE
QML_NAMED_ELEMENT(TransferAction)

// What a details button, a menu row or the title action runs. Capitalised because QML
// reads only enumerators that are.
enum class TransferAction {
  None,
  Open,
  ShowInFolder,
  Share,
  SendAgain,
  Retry,
  DownloadNow,
  Resume,
  Pause,
  Cancel,
  DeleteFromHistory,
  PauseAll,
  ResumeAll,
};
Q_ENUM_NS(TransferAction)
}  // namespace transfer_enum

namespace transfer_tile_enum {
Q_NAMESPACE
QML_NAMED_ELEMENT(TransferTile)

// A row's tile: a moving or paused ring, the tick, the file's label or the clock.
enum class TransferTile { MovingRing, PausedRing, Check, Label, Clock };
Q_ENUM_NS(TransferTile)
}  // namespace transfer_tile_enum

namespace transfer_state_enum {
Q_NAMESPACE
QML_NAMED_ELEMENT(TransferStateKind)

// Which state block the details show.
enum class TransferStateKind { Finished, Held, Progress };
Q_ENUM_NS(TransferStateKind)
}  // namespace transfer_state_enum

using transfer_state_enum::TransferStateKind;
using transfer_tile_enum::TransferTile;
using transfer_enum::TransferAction;

class TransfersScreenState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivo::ui::TransferServices* services READ services WRITE setServices NOTIFY servicesChanged)
  Q_PROPERTY(QStringList activeIds READ activeIds NOTIFY groupsChanged)
  Q_PROPERTY(QStringList waitingIds READ waitingIds NOTIFY groupsChanged)
  Q_PROPERTY(QStringList doneTodayIds READ doneTodayIds NOTIFY groupsChanged)
  // "pauseAll", "resumeAll" or "" (none), and its text.
  Q_PROPERTY(kivo::ui::TransferAction titleAction READ titleAction NOTIFY groupsChanged)
  Q_PROPERTY(QString titleActionText READ titleActionText NOTIFY groupsChanged)
  Q_PROPERTY(bool empty READ empty NOTIFY groupsChanged)
  Q_PROPERTY(bool showActive READ showActive NOTIFY groupsChanged)
  Q_PROPERTY(bool showWaiting READ showWaiting NOTIFY groupsChanged)
  Q_PROPERTY(bool waitingFirst READ waitingFirst NOTIFY groupsChanged)
  Q_PROPERTY(bool showDoneToday READ showDoneToday NOTIFY groupsChanged)
  Q_PROPERTY(bool doneTodayFirst READ doneTodayFirst NOTIFY groupsChanged)
  // One {"title", "subtitle"} per waiting send, in the order queued.
  Q_PROPERTY(QVariantList pendingRows READ pendingRows NOTIFY groupsChanged)
  // The labels, transfers and waiting sends in list order (roles kind, transferId, title,
  // subtitle, tight).
  Q_PROPERTY(QAbstractItemModel* rows READ rows CONSTANT)
  Q_PROPERTY(QString selectedId READ selectedId WRITE setSelectedId NOTIFY selectedIdChanged)

 public:
  explicit TransfersScreenState(QObject* parent = nullptr);

  TransferServices* services() const { return services_; }
  void setServices(TransferServices* services);

  const TransferGroups& groups() const { return groups_; }
  QStringList activeIds() const { return groups_.activeIds; }
  QStringList waitingIds() const { return groups_.waitingIds; }
  QStringList doneTodayIds() const { return groups_.doneTodayIds; }
  TransferAction titleAction() const;
  QString titleActionText() const;
  bool empty() const { return sections_.empty; }
  bool showActive() const { return sections_.active; }
  bool showWaiting() const { return sections_.waiting; }
  bool waitingFirst() const { return sections_.waitingFirst; }
  bool showDoneToday() const { return sections_.doneToday; }
  bool doneTodayFirst() const { return sections_.doneTodayFirst; }
  QVariantList pendingRows() const;
  TransferListModel* rows() const { return rows_; }
  QString selectedId() const { return selectedId_; }
  void setSelectedId(const QString& id);

  // Rebuilds the groups now (the list and the waiting sends do so on their own).
  Q_INVOKABLE void rebuild();

 Q_SIGNALS:
  void servicesChanged();
  void groupsChanged();
  void selectedIdChanged();

 private:
  QPointer<TransferServices> services_;
  QList<QMetaObject::Connection> connections_;
  TransferGroups groups_;
  TransferSections sections_;
  QList<TransferRowView> pending_;
  TransferListModel* rows_;
  QString selectedId_;
};

class TransferItem : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivo::ui::TransferServices* services READ services WRITE setServices NOTIFY inputsChanged)
  Q_PROPERTY(QString transferId READ transferId WRITE setTransferId NOTIFY inputsChanged)
  // The file the view is about; -1 (the default) for the whole transfer.
  Q_PROPERTY(int fileIndex READ fileIndex WRITE setFileIndex NOTIFY inputsChanged)
  // The details and the menu (live figures always); else the row.
  Q_PROPERTY(bool details READ details WRITE setDetails NOTIFY inputsChanged)

  Q_PROPERTY(bool present READ present NOTIFY changed)
  Q_PROPERTY(bool guest READ guest NOTIFY changed)
  Q_PROPERTY(bool incoming READ incoming NOTIFY changed)
  Q_PROPERTY(bool finished READ finished NOTIFY changed)
  Q_PROPERTY(bool hasFigures READ hasFigures NOTIFY changed)
  // The row.
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(kivo::ui::KivoTone subtitleTone READ subtitleTone NOTIFY changed)
  Q_PROPERTY(kivo::ui::TransferTile tile READ tile NOTIFY changed)
  Q_PROPERTY(double fraction READ fraction NOTIFY changed)
  Q_PROPERTY(QString tileName READ tileName NOTIFY changed)
  // The details.
  Q_PROPERTY(QString headerTitle READ headerTitle NOTIFY changed)
  Q_PROPERTY(QString peer READ peer NOTIFY changed)
  Q_PROPERTY(kivo::ui::TransferStateKind stateKind READ stateKind NOTIFY changed)
  Q_PROPERTY(QString stateWord READ stateWord NOTIFY changed)
  Q_PROPERTY(kivo::ui::KivoTone stateTone READ stateTone NOTIFY changed)
  Q_PROPERTY(QString stateSize READ stateSize NOTIFY changed)
  Q_PROPERTY(QString deadline READ deadline NOTIFY changed)
  Q_PROPERTY(bool waitsForWifi READ waitsForWifi NOTIFY changed)
  Q_PROPERTY(QString percentText READ percentText NOTIFY changed)
  Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
  Q_PROPERTY(bool paused READ paused NOTIFY changed)
  // One {"label", "value"} per figure row.
  Q_PROPERTY(QVariantList figures READ figures NOTIFY changed)
  Q_PROPERTY(QString saved READ saved NOTIFY changed)
  Q_PROPERTY(QString failure READ failure NOTIFY changed)
  // The buttons' actions (TransferAction.None for none) and texts.
  Q_PROPERTY(kivo::ui::TransferAction primary READ primary NOTIFY changed)
  Q_PROPERTY(QString primaryText READ primaryText NOTIFY changed)
  Q_PROPERTY(kivo::ui::TransferAction secondary READ secondary NOTIFY changed)
  Q_PROPERTY(QString secondaryText READ secondaryText NOTIFY changed)
  // The menu: its title and one {"row" (its name), "action" (a TransferAction), "text",
  // "danger"} per row.
  Q_PROPERTY(QString menuTitle READ menuTitle NOTIFY changed)
  Q_PROPERTY(QVariantList menuRows READ menuRows NOTIFY changed)

 public:
  explicit TransferItem(QObject* parent = nullptr);
  ~TransferItem() override;

  TransferServices* services() const { return services_; }
  void setServices(TransferServices* services);
  QString transferId() const { return transferId_; }
  void setTransferId(const QString& id);
  int fileIndex() const { return fileIndex_; }
  void setFileIndex(int index);
  bool details() const { return details_; }
  void setDetails(bool details);

  bool present() const { return view_.present; }
  bool guest() const { return view_.guest; }
  bool incoming() const { return view_.incoming; }
  bool finished() const { return view_.finished; }
  bool hasFigures() const { return !view_.figures.isEmpty(); }
  QString title() const { return view_.row.title; }
  QString subtitle() const { return view_.row.subtitle; }
  KivoTone subtitleTone() const { return view_.row.subtitleTone; }
  TransferTile tile() const;
  double fraction() const { return view_.row.fraction; }
  QString tileName() const { return view_.row.tileName; }
  QString headerTitle() const { return view_.headerTitle; }
  QString peer() const { return view_.peer; }
  TransferStateKind stateKind() const;
  QString stateWord() const { return view_.state.word.word; }
  KivoTone stateTone() const { return view_.state.word.tone; }
  QString stateSize() const { return view_.state.size; }
  QString deadline() const { return view_.state.deadline; }
  bool waitsForWifi() const { return view_.state.waitsForWifi; }
  QString percentText() const { return view_.state.percent; }
  QString progressText() const { return view_.state.progress; }
  bool paused() const { return view_.state.paused; }
  QVariantList figures() const;
  QString saved() const { return view_.outcome.saved; }
  QString failure() const { return view_.outcome.failure; }
  TransferAction primary() const;
  QString primaryText() const;
  TransferAction secondary() const;
  QString secondaryText() const;
  QString menuTitle() const { return view_.menuTitle; }
  QVariantList menuRows() const;

  // Whether the item holds the transfer's live figures now.
  bool watchesFigures() const { return !figuresId_.isEmpty(); }

 Q_SIGNALS:
  void inputsChanged();
  void changed();

 private:
  struct View {
    bool present = false;
    bool guest = false;
    bool incoming = false;
    bool finished = false;
    TransferRowView row{};
    QString headerTitle{};
    QString peer{};
    DetailsState state{};
    QList<KeyValueRow> figures{};
    DetailsOutcome outcome{};
    DetailsButtons buttons{};
    QString menuTitle{};
    QList<MenuRow> menu{};
    bool operator==(const View&) const = default;
  };

  void follow();
  void update();
  void holdFigures(bool hold);

  QPointer<TransferServices> services_;
  QString transferId_;
  int fileIndex_ = -1;
  bool details_ = false;
  QPointer<TransferSelection> selection_;
  QMetaObject::Connection selectionConnection_;
  QMetaObject::Connection networkConnection_;
  QString figuresId_;
  QPointer<LiveFigures> figures_;
  QMetaObject::Connection figuresConnection_;
  View view_;
};

class ActiveSpeed : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivo::ui::TransferServices* services READ services WRITE setServices NOTIFY inputsChanged)
  Q_PROPERTY(QStringList ids READ ids WRITE setIds NOTIFY inputsChanged)
  // "Active", or "Active · 1.5 MB/s".
  Q_PROPERTY(QString text READ text NOTIFY textChanged)
  // The part after "Active": " · 1.5 MB/s", or "".
  Q_PROPERTY(QString speedPart READ speedPart NOTIFY textChanged)

 public:
  explicit ActiveSpeed(QObject* parent = nullptr);
  ~ActiveSpeed() override;

  TransferServices* services() const { return services_; }
  void setServices(TransferServices* services);
  QStringList ids() const { return ids_; }
  void setIds(const QStringList& ids);
  QString text() const { return text_; }
  QString speedPart() const;

 Q_SIGNALS:
  void inputsChanged();
  void textChanged();

 private:
  void releaseAll();
  void hold();
  void update();

  QPointer<TransferServices> services_;
  QStringList ids_;
  QStringList held_;
  QList<QPointer<LiveFigures>> figures_;
  QString text_;
};

}  // namespace kivo::ui
