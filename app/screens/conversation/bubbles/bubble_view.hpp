#pragma once
// The file bubble's state before QML:
// - FileItemValue (QML value type fileItem): one file of a transfer as the bubble is given
//   it; the conversation's model hands it over as it is.
// - BubbleView: what a FileBubble shows, rebuilt from the item, the width the timeline
//   gives, the width share and which actions are given, notifying only when a shown value
//   changed (progress moves the ring and the size part, never a fixed bubble's width).

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <utility>

#include "app/engine/file_item.hpp"
#include "app/l10n/app_localizations.hpp"
#include "app/screens/conversation/bubbles/bubble_rules.hpp"
#include "app/theme/palette.hpp"

namespace kivo::ui {

namespace bubble_enum {
Q_NAMESPACE
QML_NAMED_ELEMENT(BubbleAction)

// The tile's overlay (Pause, Resume) and the text action (SendAgain, Retry, DownloadNow).
// Capitalised because QML reads only enumerators that are.
enum class BubbleAction { None, Pause, Resume, SendAgain, Retry, DownloadNow };
Q_ENUM_NS(BubbleAction)
}  // namespace bubble_enum

namespace status_line_enum {
Q_NAMESPACE
QML_NAMED_ELEMENT(BubbleStatusLine)

// What of the status line fits: the state word alone, the size part and the state word on
// one line, or the size part shrinking beside the whole state word.
enum class BubbleStatusLine { StateOnly, OneLine, Split };
Q_ENUM_NS(BubbleStatusLine)
}  // namespace status_line_enum

using bubble_enum::BubbleAction;
using status_line_enum::BubbleStatusLine;

struct FileItemValue {
  Q_GADGET
  QML_VALUE_TYPE(fileItem)
  Q_PROPERTY(QString name READ name FINAL)
  Q_PROPERTY(bool outgoing READ outgoing FINAL)
  // The state's kind ("FileSending", "FileHeld(3)").
  Q_PROPERTY(QString stateName READ stateName FINAL)
  Q_PROPERTY(QDateTime created READ created FINAL)

 public:
  FileItem item{};

  FileItemValue() = default;
  explicit FileItemValue(FileItem i) : item(std::move(i)) {}

  QString name() const { return item.name; }
  bool outgoing() const { return item.direction == FileDirection::outgoing; }
  QString stateName() const { return fileStateName(item.state); }
  QDateTime created() const { return item.created; }

  bool operator==(const FileItemValue&) const = default;
};

class BubbleView : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivo::ui::FileItemValue item READ item WRITE setItem NOTIFY itemChanged FINAL)
  // W: the width the timeline gives the bubble.
  Q_PROPERTY(qreal available READ available WRITE setAvailable NOTIFY inputsChanged FINAL)
  Q_PROPERTY(qreal widthShare READ widthShare WRITE setWidthShare NOTIFY inputsChanged FINAL)
  Q_PROPERTY(bool hasPause READ hasPause WRITE setHasPause NOTIFY inputsChanged FINAL)
  Q_PROPERTY(bool hasResume READ hasResume WRITE setHasResume NOTIFY inputsChanged FINAL)
  Q_PROPERTY(bool hasSendAgain READ hasSendAgain WRITE setHasSendAgain NOTIFY inputsChanged FINAL)
  Q_PROPERTY(bool hasRetry READ hasRetry WRITE setHasRetry NOTIFY inputsChanged FINAL)
  Q_PROPERTY(bool hasDownloadNow READ hasDownloadNow WRITE setHasDownloadNow NOTIFY inputsChanged FINAL)

  Q_PROPERTY(bool outgoing READ outgoing NOTIFY changed FINAL)
  Q_PROPERTY(QString fullName READ fullName NOTIFY changed FINAL)
  // The name shortened in the middle to fit the bubble.
  Q_PROPERTY(QString name READ name NOTIFY changed FINAL)
  Q_PROPERTY(QString stateLabel READ stateLabel NOTIFY changed FINAL)
  Q_PROPERTY(QString sizeLabel READ sizeLabel NOTIFY changed FINAL)
  // The size part with the " · " before the state word.
  Q_PROPERTY(QString sizePart READ sizePart NOTIFY changed FINAL)
  Q_PROPERTY(kivo::ui::tone_enum::KivoTone tone READ tone NOTIFY changed FINAL)
  Q_PROPERTY(kivo::ui::BubbleStatusLine statusLine READ statusLine NOTIFY changed FINAL)
  // B, and whether the bubble is exactly B wide.
  Q_PROPERTY(qreal bubbleWidth READ bubbleWidth NOTIFY changed FINAL)
  Q_PROPERTY(bool fixedWidth READ fixedWidth NOTIFY changed FINAL)
  // The measured widths, rounded up: the whole status text, the state word, the size part
  // with its " · ", and the shortened name.
  Q_PROPERTY(qreal statusWidth READ statusWidth NOTIFY changed FINAL)
  Q_PROPERTY(qreal stateWidth READ stateWidth NOTIFY changed FINAL)
  Q_PROPERTY(qreal sizePartWidth READ sizePartWidth NOTIFY changed FINAL)
  Q_PROPERTY(qreal nameWidth READ nameWidth NOTIFY changed FINAL)
  Q_PROPERTY(bool ring READ ring NOTIFY changed FINAL)
  Q_PROPERTY(double progress READ progress NOTIFY changed FINAL)
  Q_PROPERTY(bool paused READ paused NOTIFY changed FINAL)
  Q_PROPERTY(QString percentText READ percentText NOTIFY changed FINAL)
  // BubbleAction.Pause, BubbleAction.Resume or BubbleAction.None, and its label.
  Q_PROPERTY(kivo::ui::BubbleAction overlay READ overlay NOTIFY changed FINAL)
  Q_PROPERTY(QString overlayLabel READ overlayLabel NOTIFY changed FINAL)
  // BubbleAction.SendAgain, BubbleAction.Retry, BubbleAction.DownloadNow or BubbleAction.None,
  // and its label.
  Q_PROPERTY(kivo::ui::BubbleAction action READ action NOTIFY changed FINAL)
  Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY changed FINAL)
  // "delivered", "saved" or "".
  Q_PROPERTY(QString tick READ tick NOTIFY changed FINAL)
  Q_PROPERTY(QString time READ time NOTIFY changed FINAL)
  // The note, or "" without one.
  Q_PROPERTY(QString note READ note NOTIFY changed FINAL)

 public:
  explicit BubbleView(QObject* parent = nullptr);

  FileItemValue item() const { return item_; }
  void setItem(const FileItemValue& item);
  qreal available() const { return available_; }
  void setAvailable(qreal w);
  qreal widthShare() const { return share_; }
  void setWidthShare(qreal share);
  bool hasPause() const { return hasPause_; }
  void setHasPause(bool v) { setFlag(hasPause_, v); }
  bool hasResume() const { return hasResume_; }
  void setHasResume(bool v) { setFlag(hasResume_, v); }
  bool hasSendAgain() const { return hasSendAgain_; }
  void setHasSendAgain(bool v) { setFlag(hasSendAgain_, v); }
  bool hasRetry() const { return hasRetry_; }
  void setHasRetry(bool v) { setFlag(hasRetry_, v); }
  bool hasDownloadNow() const { return hasDownloadNow_; }
  void setHasDownloadNow(bool v) { setFlag(hasDownloadNow_, v); }

  bool outgoing() const { return shown_.outgoing; }
  QString fullName() const { return item_.item.name; }
  QString name() const { return shown_.measure.name; }
  QString stateLabel() const { return shown_.stateLabel; }
  QString sizeLabel() const { return shown_.sizeLabel; }
  QString sizePart() const { return shown_.sizeLabel + QStringLiteral(" \u00b7 "); }
  KivoTone tone() const { return shown_.tone; }
  BubbleStatusLine statusLine() const;
  qreal bubbleWidth() const { return shown_.measure.width.width; }
  bool fixedWidth() const { return shown_.fixed; }
  qreal statusWidth() const { return shown_.measure.statusWidth; }
  qreal stateWidth() const { return shown_.measure.stateWidth; }
  qreal sizePartWidth() const { return shown_.measure.sizePartWidth; }
  qreal nameWidth() const { return shown_.measure.nameWidth; }
  bool ring() const { return shown_.ring; }
  double progress() const { return shown_.progress; }
  bool paused() const { return shown_.paused; }
  QString percentText() const { return shown_.percent; }
  BubbleAction overlay() const;
  QString overlayLabel() const;
  BubbleAction action() const;
  QString actionLabel() const;
  QString tick() const;
  QString time() const { return shown_.time; }
  QString note() const { return shown_.note; }

 Q_SIGNALS:
  void itemChanged();
  void inputsChanged();
  void changed();

 private:
  struct Shown {
    bool outgoing = true;
    QString stateLabel{};
    QString sizeLabel{};
    KivoTone tone = KivoTone::Muted;
    BubbleMeasure measure{};
    bool fixed = false;
    bool ring = false;
    double progress = 0;
    bool paused = false;
    QString percent{};
    BubbleOverlay overlay = BubbleOverlay::none;
    BubbleTextAction action = BubbleTextAction::none;
    BubbleTick tick = BubbleTick::none;
    QString time{};
    QString note{};
    bool operator==(const Shown&) const = default;
  };

  void setFlag(bool& flag, bool v);
  void rebuild();

  FileItemValue item_;
  qreal available_ = 0;
  qreal share_ = 0.6;
  bool hasPause_ = false;
  bool hasResume_ = false;
  bool hasSendAgain_ = false;
  bool hasRetry_ = false;
  bool hasDownloadNow_ = false;
  Shown shown_;
};

}  // namespace kivo::ui
