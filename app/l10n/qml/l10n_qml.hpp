/*
 * Gives QML one object through which it reaches the message table and the formatters. Each message
 * method hands its arguments, unchanged and in order, to the table method of the same name and
 * returns the finished text. Some messages take text that another call here has already built, so
 * QML nests the calls: a size or duration is formatted first, then placed in its sentence. The
 * table and the texts object are set up in the constructor and not replaced afterwards, and the
 * methods are const.
 */
#pragma once
// The message table and the formatters before QML, as the singleton L10n of Kivo.L10n:
// L10n.text.<fixed text>, L10n.<message>(...), L10n.formatBytes(...), L10n.middleEllipsis(...).
// Each fixed text is a typed constant property of L10nTexts (written from the table at
// build time), so the QML compiler and qmllint check its name.

#include <QFont>
#include <QObject>
#include <QString>
#include <QtQml/qqml.h>

#include <memory>

#include "app/l10n/app_localizations.hpp"
#include "app/l10n/qml/l10n_texts.hpp"

namespace kivo::ui::l10n_qml {

class L10n : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // The fixed texts by method name (text.back: "Back").
  Q_PROPERTY(kivo::ui::l10n_qml::L10nTexts* text READ text CONSTANT)

 public:
  // The default argument lets the QML engine build the singleton by itself. Each engine makes its
  // own instance, so one constructed in C++ is a separate object with its own table.
  explicit L10n(QObject* parent = nullptr);
  ~L10n() override;

  L10nTexts* text() const { return text_; }
  // Not invokable, so this is for C++ callers. The reference is valid only while this L10n lives.
  const AppLocalizations& table() const { return *table_; }

  // A message with a parameter has to be a method, as a property cannot take arguments. A binding
  // that calls it runs again when a property it read for the argument changes.
  Q_INVOKABLE QString connectedWith(const QString& username) const { return table_->connectedWith(username); }
  Q_INVOKABLE QString composerHint(const QString& username) const { return table_->composerHint(username); }
  Q_INVOKABLE QString dropToSend(const QString& username) const { return table_->dropToSend(username); }
  Q_INVOKABLE QString keyChanged(const QString& username) const { return table_->keyChanged(username); }
  Q_INVOKABLE QString handle(const QString& username) const { return table_->handle(username); }
  Q_INVOKABLE QString toUser(const QString& username) const { return table_->toUser(username); }
  Q_INVOKABLE QString fromUser(const QString& username) const { return table_->fromUser(username); }
  Q_INVOKABLE QString albumFileFrom(const QString& username) const { return table_->albumFileFrom(username); }
  Q_INVOKABLE QString connectTitle(const QString& username) const { return table_->connectTitle(username); }
  Q_INVOKABLE QString isYourDeviceTitle(const QString& username) const { return table_->isYourDeviceTitle(username); }
  Q_INVOKABLE QString inviteCodeLabel(const QString& username) const { return table_->inviteCodeLabel(username); }
  Q_INVOKABLE QString recoverUsername(const QString& username) const { return table_->recoverUsername(username); }
  Q_INVOKABLE QString usernameTaken(const QString& username) const { return table_->usernameTaken(username); }
  Q_INVOKABLE QString recoverConfirmTitle(const QString& username) const {
    return table_->recoverConfirmTitle(username);
  }
  Q_INVOKABLE QString recoverConfirmBody(const QString& username) const { return table_->recoverConfirmBody(username); }
  Q_INVOKABLE QString recoveryWaitingBody(const QString& username) const {
    return table_->recoveryWaitingBody(username);
  }
  Q_INVOKABLE QString recoveryCancelBody(const QString& username) const { return table_->recoveryCancelBody(username); }
  Q_INVOKABLE QString approvalWaitingBody(const QString& username) const {
    return table_->approvalWaitingBody(username);
  }

  // The number goes to the table as a number, so the wording around it is decided there and QML
  // should not build the phrase itself.
  Q_INVOKABLE QString recoveryDaysLeft(qint64 days) const { return table_->recoveryDaysLeft(days); }
  Q_INVOKABLE QString inviteNote(qint64 days) const { return table_->inviteNote(days); }
  Q_INVOKABLE QString fileCount(qint64 files) const { return table_->fileCount(files); }
  Q_INVOKABLE QString albumPeople(qint64 people) const { return table_->albumPeople(people); }
  // The count comes first and the name second; swapping them in QML would not be caught by the
  // table.
  Q_INVOKABLE QString guestDeclined(qint64 files, const QString& sender) const {
    return table_->guestDeclined(files, sender);
  }
  Q_INVOKABLE QString guestAskMore(qint64 count) const { return table_->guestAskMore(count); }
  Q_INVOKABLE QString fileHeld(qint64 hoursLeft) const { return table_->fileHeld(hoursLeft); }

  Q_INVOKABLE QString noteCounter(qint64 characters) const { return table_->noteCounter(characters); }
  Q_INVOKABLE QString albumChip(const QString& albumName) const { return table_->albumChip(albumName); }
  Q_INVOKABLE QString albumSubtitle(const QString& first, const QString& second) const {
    return table_->albumSubtitle(first, second);
  }
  Q_INVOKABLE QString thisDeviceNamed(const QString& deviceName) const { return table_->thisDeviceNamed(deviceName); }
  Q_INVOKABLE QString removeFile(const QString& fileName) const { return table_->removeFile(fileName); }
  Q_INVOKABLE QString renameFile(const QString& fileName) const { return table_->renameFile(fileName); }
  Q_INVOKABLE QString fileExtensionFixed(const QString& extension) const {
    return table_->fileExtensionFixed(extension);
  }
  Q_INVOKABLE QString fileNameField(const QString& fileName) const { return table_->fileNameField(fileName); }

  // Takes finished text, not a byte count: pass the result of formatBytes, since a bare number
  // would be turned into plain digits with no unit.
  Q_INVOKABLE QString mobileDataTitle(const QString& size) const { return table_->mobileDataTitle(size); }
  Q_INVOKABLE QString mobileDataReceiveTitle(const QString& size) const { return table_->mobileDataReceiveTitle(size); }
  // Expects whole percents. A fraction such as 0.42 from progressOf would arrive as 0, so multiply
  // by 100 and round first.
  Q_INVOKABLE QString percent(qint64 wholePercent) const { return table_->percent(wholePercent); }
  Q_INVOKABLE QString speed(const QString& size) const { return table_->speed(size); }
  Q_INVOKABLE QString averageSpeed(const QString& size) const { return table_->averageSpeed(size); }
  Q_INVOKABLE QString transfersActive(qint64 count) const { return table_->transfersActive(count); }
  Q_INVOKABLE QString transfersWaiting(qint64 count) const { return table_->transfersWaiting(count); }
  // The count arrives as a ready phrase, such as the result of fileCount, unlike transfersActive,
  // which takes the number.
  Q_INVOKABLE QString bgSending(const QString& fileCountText) const { return table_->bgSending(fileCountText); }
  Q_INVOKABLE QString bgReceiving(const QString& fileCountText) const { return table_->bgReceiving(fileCountText); }
  // Pair it with formatDuration: 90.7 seconds drops to 90, rounds up to 2 minutes, and that text
  // is what goes in here.
  Q_INVOKABLE QString timeLeft(const QString& duration) const { return table_->timeLeft(duration); }
  // Takes the two raw counts and applies no size unit, unlike formatProgress.
  Q_INVOKABLE QString partsProgress(qint64 done, qint64 total) const { return table_->partsProgress(done, total); }
  // Takes the whole progress text, so formatProgress runs first and this adds the sentence around
  // it.
  Q_INVOKABLE QString downloadedProgress(const QString& progress) const { return table_->downloadedProgress(progress); }
  Q_INVOKABLE QString uploadedProgress(const QString& progress) const { return table_->uploadedProgress(progress); }
  Q_INVOKABLE QString compressionSmaller(qint64 wholePercent) const { return table_->compressionSmaller(wholePercent); }
  Q_INVOKABLE QString savedTo(const QString& place) const { return table_->savedTo(place); }
  // The date is text the caller has already formatted; no date formatting happens in this class.
  Q_INVOKABLE QString heldDeleteBy(const QString& date) const { return table_->heldDeleteBy(date); }

  // The formatters (formatters.hpp); a duration in seconds, fractions dropped.
  Q_INVOKABLE QString formatBytes(qint64 count) const;
  Q_INVOKABLE QString formatProgress(qint64 done, qint64 total) const;
  // A double, so QML can pass a computed time such as bytes left divided by speed; a division by
  // zero there gives infinity or NaN, which is shown as zero seconds.
  Q_INVOKABLE QString formatDuration(double seconds) const;
  // middle_ellipsis.hpp
  Q_INVOKABLE qreal textWidth(const QString& text, const QFont& font, qreal textScale = 1) const;
  // Unlike textWidth, textScale has no default here, because maxWidth follows it. Pass the font
  // and scale the item draws with, or the cut is measured for a different text.
  Q_INVOKABLE QString middleEllipsis(const QString& text, const QFont& font, qreal textScale, qreal maxWidth) const;

 private:
  // Must stay declared before text_: members are initialised in declaration order, and text_ is
  // built from *table_.
  std::unique_ptr<AppLocalizations> table_;
  // A plain pointer this class does not delete itself; the object is created with this L10n as its
  // second argument.
  L10nTexts* text_;
};

}  // namespace kivo::ui::l10n_qml
