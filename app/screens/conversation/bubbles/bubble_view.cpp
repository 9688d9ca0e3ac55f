/*
 * Holds the inputs QML sets on a bubble and keeps a snapshot of what it shows, worked out by the
 * rule functions. A setter stores a changed input, announces it and then rebuilds; the rebuild
 * compares a fresh snapshot with the held one and emits changed only when they differ. The getters
 * below read that snapshot and translate the rules' enums into the QML ones or into text.
 */
#include "app/screens/conversation/bubbles/bubble_view.hpp"

#include <variant>

#include "app/components/tile_rules.hpp"
#include "app/l10n/formatters.hpp"
#include "app/theme/text_styles.hpp"

namespace kivo::ui {

namespace {

const AppLocalizations& texts() {
  static const AppLocalizationsEn table;
  return table;
}

}  // namespace

// Rebuilding here gives the getters a full snapshot before QML sets anything; at the initial
// available width of 0 the bubble is 0 wide.
BubbleView::BubbleView(QObject* parent) : QObject(parent) { rebuild(); }

void BubbleView::setItem(const FileItemValue& item) {
  if (item_ == item) return;
  item_ = item;
  Q_EMIT itemChanged();
  rebuild();
}

void BubbleView::setAvailable(qreal w) {
  // qFuzzyCompare works relative to the smaller value, so it is no use against 0; adding 1 to both
  // sides makes the initial width of 0 comparable.
  if (qFuzzyCompare(available_ + 1, w + 1)) return;
  available_ = w;
  Q_EMIT inputsChanged();
  rebuild();
}

void BubbleView::setWidthShare(qreal share) {
  if (qFuzzyCompare(share_ + 1, share + 1)) return;
  share_ = share;
  Q_EMIT inputsChanged();
  rebuild();
}

void BubbleView::setFlag(bool& flag, bool v) {
  if (flag == v) return;
  flag = v;
  Q_EMIT inputsChanged();
  rebuild();
}

void BubbleView::rebuild() {
  const AppLocalizations& t = texts();
  const FileItem& it = item_.item;
  // Filled by position: the order must follow the fields of BubbleActions, and as all are bool a
  // swapped pair would still compile.
  const BubbleActions given{hasPause_, hasResume_, hasSendAgain_, hasRetry_, hasDownloadNow_};
  const BubbleMeasure measured =
      measureBubble(t, it, available_, share_, KivoText::status().font, KivoText::bodyStrong().font);

  Shown s;
  s.outgoing = it.direction == FileDirection::outgoing;
  s.stateLabel = bubbleStateLabel(t, it);
  s.sizeLabel = bubbleSizeLabel(t, it);
  s.tone = fileStateTone(it.state);
  s.measure = measured;
  s.fixed = bubbleHasFixedWidth(it.state);
  s.ring = showsProgress(it.state);
  // Without a ring, progress stays 0 and the percent text empty, so a change in bytes done alone
  // does not make the snapshot differ.
  s.progress = s.ring ? progressOf(it) : 0;
  s.paused = std::holds_alternative<FilePaused>(it.state);
  s.percent = s.ring ? ringPercent(t, s.progress) : QString();
  s.overlay = bubbleOverlayOf(it.state, given);
  s.action = bubbleTextActionOf(it, given);
  s.tick = bubbleTickOf(it);
  s.time = it.created.isValid() ? bubbleTime(it.created) : QString();
  s.note = it.note.value_or(QString());
  if (s == shown_) return;
  shown_ = std::move(s);
  Q_EMIT changed();
}

BubbleStatusLine BubbleView::statusLine() const {
  // No default label, so a compiler that checks enum switches can point out a value added later;
  // split leaves the switch for the return below.
  switch (shown_.measure.width.statusLine()) {
    case StatusLine::stateOnly:
      return BubbleStatusLine::StateOnly;
    case StatusLine::oneLine:
      return BubbleStatusLine::OneLine;
    case StatusLine::split:
      break;
  }
  return BubbleStatusLine::Split;
}

BubbleAction BubbleView::overlay() const {
  switch (shown_.overlay) {
    case BubbleOverlay::pause:
      return BubbleAction::Pause;
    case BubbleOverlay::resume:
      return BubbleAction::Resume;
    case BubbleOverlay::none:
      break;
  }
  return BubbleAction::None;
}

QString BubbleView::overlayLabel() const {
  switch (shown_.overlay) {
    case BubbleOverlay::pause:
      return texts().bubblePause();
    case BubbleOverlay::resume:
      return texts().bubbleResume();
    case BubbleOverlay::none:
      break;
  }
  return {};
}

BubbleAction BubbleView::action() const {
  switch (shown_.action) {
    case BubbleTextAction::sendAgain:
      return BubbleAction::SendAgain;
    case BubbleTextAction::retry:
      return BubbleAction::Retry;
    case BubbleTextAction::downloadNow:
      return BubbleAction::DownloadNow;
    case BubbleTextAction::none:
      break;
  }
  return BubbleAction::None;
}

QString BubbleView::actionLabel() const { return bubbleTextActionLabel(texts(), shown_.action); }

QString BubbleView::tick() const {
  switch (shown_.tick) {
    case BubbleTick::delivered:
      return QStringLiteral("delivered");
    case BubbleTick::saved:
      return QStringLiteral("saved");
    case BubbleTick::none:
      break;
  }
  return {};
}

}  // namespace kivo::ui
