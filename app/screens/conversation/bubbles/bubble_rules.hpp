#pragma once
// What a file bubble of a conversation shows and offers: its state word and size part,
// the overlay on its tile, its one text action, the delivery tick, the time, and its
// width and status line as measured in the text styles. Plain functions of the item, the
// message table and the widths; QML only lays them out.

#include <QDateTime>
#include <QFont>
#include <QString>

#include "app/engine/file_item.hpp"
#include "app/l10n/app_localizations.hpp"

namespace kivo::ui {

// Which of the bubble's optional actions the conversation gave it.
struct BubbleActions {
  bool pause = false;
  bool resume = false;
  bool sendAgain = false;
  bool retry = false;
  bool downloadNow = false;

  bool operator==(const BubbleActions&) const = default;
};

// The state word: the file's state word, " · Renamed" for a file received under another
// name than it was sent with, and while it is sending or receiving with a known time
// left, " · " and "<duration> left" ("Sending · 2 min left").
QString bubbleStateLabel(const AppLocalizations& table, const FileItem& item);
// While the file moves or is paused "<done> of <size>" in the size's unit, else the size.
QString bubbleSizeLabel(const AppLocalizations& table, const FileItem& item);
// The size part, " · ", the state word.
QString bubbleStatusText(const AppLocalizations& table, const FileItem& item);

// The glyph over the tile, and what tapping it runs: "Pause" on a sending or receiving
// file with a pause action, "Resume" on a paused one with a resume action.
enum class BubbleOverlay { none, pause, resume };
BubbleOverlay bubbleOverlayOf(const FileState& state, const BubbleActions& given);

// The one text action, first that applies and only when given: "Send again" for an
// expired file or a failed or cancelled outgoing one; "Retry" for a failed file;
// "Download now" for a file waiting for Wi-Fi.
enum class BubbleTextAction { none, sendAgain, retry, downloadNow };
BubbleTextAction bubbleTextActionOf(const FileItem& item, const BubbleActions& given);
QString bubbleTextActionLabel(const AppLocalizations& table, BubbleTextAction action);

// The tick after the time: outgoing files only, one when delivered, two when saved.
enum class BubbleTick { none, delivered, saved };
BubbleTick bubbleTickOf(const FileItem& item);

// The time row's text: the local hour and minutes, 24-hour ("09:05").
QString bubbleTime(const QDateTime& created);

// The tile, the gap after it and the bubble's two side insets.
inline constexpr qreal kBubbleChrome = 84;

// How the status line is laid out, by what fits in the bubble.
enum class StatusLine {
  stateOnly,  // the state word alone, wrapped
  oneLine,    // size part, " · " and state word on one line, cut at the end if need be
  split,      // the size part (which may shrink) beside the whole state word
};

struct BubbleWidth {
  qreal width = 0;  // B
  bool statusFits = false;
  bool stateFits = false;

  StatusLine statusLine() const;
  bool operator==(const BubbleWidth&) const = default;
};
// From the rounded-up widths of the status text and of the state word (without the
// chrome), the width W the timeline gives and the share of it the bubble may always take:
// B = max(share × W, min(W, status + 84)); each part fits when its width + 84 ≤ B.
BubbleWidth bubbleWidthOf(qreal statusTextWidth, qreal stateTextWidth, qreal available, qreal share);

// Whether the bubble is exactly B wide (sending, receiving, paused) rather than its own
// width up to B; progress then never moves it.
bool bubbleHasFixedWidth(const FileState& state);

// The bubble's measured layout in the given fonts (the status style and the strong body
// style): its width and fits, and its name shortened in the middle to B − 84 (at least 0),
// with the widths the status line and the bubble's own width are laid out by.
struct BubbleMeasure {
  BubbleWidth width{};
  QString name{};
  // The rounded-up widths of the status text, of the size part with its " · ", of the state
  // word and of the shortened name.
  qreal statusWidth = 0;
  qreal sizePartWidth = 0;
  qreal stateWidth = 0;
  qreal nameWidth = 0;

  bool operator==(const BubbleMeasure&) const = default;
};
BubbleMeasure measureBubble(const AppLocalizations& table, const FileItem& item, qreal available, qreal share,
                            const QFont& statusFont, const QFont& nameFont);

}  // namespace kivo::ui
