/*
 * Turns one file item, the actions the caller has given and the available width into what a file
 * bubble shows: labels, overlay, text action, tick, time and measured layout. The labels build on
 * each other: the status text joins the size and state labels, and measureBubble measures the
 * results of those same functions, so the widths belong to the text on screen. Those widths then
 * decide the bubble's width, which in turn decides the status line and the room for the name.
 */
#include "app/screens/conversation/bubbles/bubble_rules.hpp"

#include <QLocale>

#include <algorithm>
#include <cmath>
#include <variant>

#include "app/l10n/formatters.hpp"
#include "app/l10n/middle_ellipsis.hpp"

namespace kivo::ui {

namespace {

const QString kDot = QStringLiteral(" \u00b7 ");

template <typename T>
bool is(const FileState& s) {
  return std::holds_alternative<T>(s);
}

bool moving(const FileState& s) { return is<FileSending>(s) || is<FileReceiving>(s); }

}  // namespace

QString bubbleStateLabel(const AppLocalizations& table, const FileItem& item) {
  const QString word = item.renamed ? fileStateWord(table, item.state) + kDot + table.fileRenamed()
                                    : fileStateWord(table, item.state);
  // A time left that is still set on a paused or finished file is dropped here, so the state
  // decides first and the time second.
  if (!moving(item.state) || !item.timeLeft) return word;
  return word + kDot + table.timeLeft(formatDuration(table, *item.timeLeft));
}

QString bubbleSizeLabel(const AppLocalizations& table, const FileItem& item) {
  if (showsProgress(item.state)) return formatProgress(table, item.bytesDone, item.size);
  return formatBytes(table, item.size);
}

QString bubbleStatusText(const AppLocalizations& table, const FileItem& item) {
  return bubbleSizeLabel(table, item) + kDot + bubbleStateLabel(table, item);
}

BubbleOverlay bubbleOverlayOf(const FileState& state, const BubbleActions& given) {
  if (moving(state) && given.pause) return BubbleOverlay::pause;
  if (is<FilePaused>(state) && given.resume) return BubbleOverlay::resume;
  return BubbleOverlay::none;
}

BubbleTextAction bubbleTextActionOf(const FileItem& item, const BubbleActions& given) {
  const FileState& s = item.state;
  const bool outgoing = item.direction == FileDirection::outgoing;
  // Tested before retry because a failed outgoing file matches both: with both actions given it
  // offers sendAgain, and with retry alone it falls through to the next test. A failed incoming
  // file skips this one.
  if (given.sendAgain && (is<FileExpired>(s) || (outgoing && (is<FileFailed>(s) || is<FileCancelled>(s))))) {
    return BubbleTextAction::sendAgain;
  }
  if (given.retry && is<FileFailed>(s)) return BubbleTextAction::retry;
  if (given.downloadNow && is<FileWaitingForWifi>(s)) return BubbleTextAction::downloadNow;
  return BubbleTextAction::none;
}

QString bubbleTextActionLabel(const AppLocalizations& table, BubbleTextAction action) {
  switch (action) {
    case BubbleTextAction::sendAgain:
      return table.bubbleSendAgain();
    case BubbleTextAction::retry:
      return table.bubbleRetry();
    case BubbleTextAction::downloadNow:
      return table.bubbleDownloadNow();
    case BubbleTextAction::none:
      break;
  }
  return {};
}

BubbleTick bubbleTickOf(const FileItem& item) {
  if (item.direction != FileDirection::outgoing) return BubbleTick::none;
  if (is<FileDelivered>(item.state)) return BubbleTick::delivered;
  if (is<FileSaved>(item.state)) return BubbleTick::saved;
  return BubbleTick::none;
}

QString bubbleTime(const QDateTime& created) {
  return QLocale(QLocale::English).toString(created.toLocalTime(), QStringLiteral("HH:mm"));
}

StatusLine BubbleWidth::statusLine() const {
  // When not even the state word fits, statusFits no longer matters, so this test comes first.
  if (!stateFits) return StatusLine::stateOnly;
  if (statusFits) return StatusLine::oneLine;
  return StatusLine::split;
}

BubbleWidth bubbleWidthOf(qreal statusTextWidth, qreal stateTextWidth, qreal available, qreal share) {
  const qreal w = std::max<qreal>(0, available);
  const qreal status = std::ceil(statusTextWidth) + kBubbleChrome;
  const qreal state = std::ceil(stateTextWidth) + kBubbleChrome;
  BubbleWidth out;
  // The share is a floor, and the available width caps the growth past it. With W 300, share 0.88
  // and a status of 200, the floor is 264 and the text asks for 284, so the bubble is 284 wide;
  // with W 250 it stops at 250 and the status no longer fits.
  out.width = std::max(share * w, std::min(w, status));
  out.statusFits = status <= out.width;
  out.stateFits = state <= out.width;
  return out;
}

bool bubbleHasFixedWidth(const FileState& state) { return showsProgress(state); }

BubbleMeasure measureBubble(const AppLocalizations& table, const FileItem& item, qreal available, qreal share,
                            const QFont& statusFont, const QFont& nameFont) {
  BubbleMeasure out;
  const qreal status = textWidth(bubbleStatusText(table, item), statusFont);
  const qreal state = textWidth(bubbleStateLabel(table, item), statusFont);
  out.statusWidth = std::ceil(status);
  // The advance before the state word, with the space a line's own width leaves out.
  out.sizePartWidth = std::ceil(std::max<qreal>(0, status - state));
  out.stateWidth = std::ceil(state);
  out.width = bubbleWidthOf(out.statusWidth, out.stateWidth, available, share);
  // The name gets what the chrome leaves; a bubble narrower than 84 would give a negative width,
  // hence the floor of 0.
  out.name = middleEllipsis(item.name, nameFont, 1, std::max<qreal>(0, out.width.width - kBubbleChrome));
  out.nameWidth = std::ceil(textWidth(out.name, nameFont));
  return out;
}

}  // namespace kivo::ui
