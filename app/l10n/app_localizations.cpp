/*
 * Builds the English messages that take parameters and turns a locale name into a message table.
 * The message methods keep no state: they join fixed text with their arguments, whole numbers
 * going through n() and counts with a singular form through plural(), so a result depends on the
 * arguments alone. For a locale, the name is split, its first part is lower-cased and mapped to a
 * current language code, and lookupAppLocalizations then returns a new English table or throws.
 * localeLanguage and canonicalLocale share the same two helpers, so the support check and the
 * error text agree on the language.
 */
#include "app/l10n/app_localizations.hpp"

#include <QRegularExpression>

namespace kivo::ui {

namespace {

// QString::number formats in the C locale, so the digits stay the same whatever the system
// language is. The sign is kept and nothing is clamped: -2 gives "-2".
QString n(qint64 v) { return QString::number(v); }

// The English rule: one for exactly 1, else other.
QString plural(qint64 count, const QString& one, const QString& other) { return count == 1 ? one : other; }

}  // namespace

QString AppLocalizationsEn::connectedWith(const QString& username) const {
  return QStringLiteral("Connected with @") + username;
}
QString AppLocalizationsEn::composerHint(const QString& username) const {
  return QStringLiteral("Send to @") + username;
}
QString AppLocalizationsEn::dropToSend(const QString& username) const {
  return QStringLiteral("Drop to send to @") + username;
}
QString AppLocalizationsEn::keyChanged(const QString& username) const {
  return QStringLiteral("Key changed. Check with @") + username + QStringLiteral(" before sending.");
}
QString AppLocalizationsEn::handle(const QString& username) const { return QStringLiteral("@") + username; }
QString AppLocalizationsEn::toUser(const QString& username) const { return QStringLiteral("To @") + username; }
QString AppLocalizationsEn::fromUser(const QString& username) const { return QStringLiteral("From @") + username; }
QString AppLocalizationsEn::albumFileFrom(const QString& username) const {
  return QStringLiteral("from @") + username;
}
QString AppLocalizationsEn::connectTitle(const QString& username) const {
  return QStringLiteral("Connect with @") + username + QStringLiteral("?");
}
QString AppLocalizationsEn::isYourDeviceTitle(const QString& username) const {
  return QStringLiteral("Is @") + username + QStringLiteral(" your device?");
}
QString AppLocalizationsEn::inviteCodeLabel(const QString& username) const {
  return QStringLiteral("Invite code for @") + username;
}
QString AppLocalizationsEn::recoverUsername(const QString& username) const {
  return QStringLiteral("Recover @") + username;
}
QString AppLocalizationsEn::usernameTaken(const QString& username) const {
  return QStringLiteral("@") + username + QStringLiteral(" is taken.");
}
QString AppLocalizationsEn::recoverConfirmTitle(const QString& username) const {
  return QStringLiteral("Recover @") + username + QStringLiteral("?");
}
// The username goes in twice, and each place needs its own "@" because the argument comes without
// one.
QString AppLocalizationsEn::recoverConfirmBody(const QString& username) const {
  return QStringLiteral("Ask the administrator to give @") + username +
         QStringLiteral(" to this device? Only do this if @") + username + QStringLiteral(" was yours.");
}
QString AppLocalizationsEn::recoveryWaitingBody(const QString& username) const {
  return QStringLiteral("We asked the administrator to give @") + username +
         QStringLiteral(" to this device. This can take a while. You can close the app; we'll keep the request.");
}
QString AppLocalizationsEn::recoveryCancelBody(const QString& username) const {
  return QStringLiteral("The administrator will no longer be asked to give @") + username +
         QStringLiteral(" to this device.");
}
QString AppLocalizationsEn::approvalWaitingBody(const QString& username) const {
  return QStringLiteral("@") + username +
         QStringLiteral(" is registered. The person running this Kivo server needs to approve it before you can "
                        "add people or send files.");
}
QString AppLocalizationsEn::noSuchUsername(const QString& username) const {
  return QStringLiteral("No one uses the username @") + username + QStringLiteral(".");
}

// plural() is an ordinary function, so both texts are built before one is picked. The singular
// text spells out its 1; only the other form uses the number, so 0 and negative values read as "0
// more days" and the like.
QString AppLocalizationsEn::recoveryDaysLeft(qint64 days) const {
  return plural(days, QStringLiteral("Request kept for 1 more day"),
                QStringLiteral("Request kept for ") + n(days) + QStringLiteral(" more days"));
}
// Only the middle of the sentence depends on the count, so plural() sits between two fixed parts
// and the closing full stop is shared by both forms.
QString AppLocalizationsEn::inviteNote(qint64 days) const {
  return QStringLiteral("Works once. Expires in ") +
         plural(days, QStringLiteral("1 day"), n(days) + QStringLiteral(" days")) + QStringLiteral(".");
}
QString AppLocalizationsEn::fileCount(qint64 files) const {
  return plural(files, QStringLiteral("1 file"), n(files) + QStringLiteral(" files"));
}
QString AppLocalizationsEn::albumPeople(qint64 people) const {
  return plural(people, QStringLiteral("1 person"), n(people) + QStringLiteral(" people"));
}
// Reuses fileCount for the singular and plural, so a change to that wording shows up here too.
QString AppLocalizationsEn::guestDeclined(qint64 files, const QString& sender) const {
  return QStringLiteral("Declined ") + fileCount(files) + QStringLiteral(" from ") + sender + QStringLiteral(".");
}
QString AppLocalizationsEn::guestAskMore(qint64 count) const {
  return QStringLiteral("and ") + plural(count, QStringLiteral("1 more"), n(count) + QStringLiteral(" more"));
}
QString AppLocalizationsEn::fileHeld(qint64 hoursLeft) const {
  // A zero form and no one form.
  if (hoursLeft == 0) return QStringLiteral("Held · < 1 h left");
  // Reached by each value other than 0, 1 included, as "h" reads the same for one hour and for
  // several.
  return QStringLiteral("Held · ") + n(hoursLeft) + QStringLiteral(" h left");
}

QString AppLocalizationsEn::noteCounter(qint64 characters) const { return n(characters) + QStringLiteral("/500"); }
QString AppLocalizationsEn::albumChip(const QString& albumName) const { return QStringLiteral("Album: ") + albumName; }
QString AppLocalizationsEn::albumSubtitle(const QString& first, const QString& second) const {
  return first + QStringLiteral(" · ") + second;
}
QString AppLocalizationsEn::thisDeviceNamed(const QString& deviceName) const {
  return QStringLiteral("This device · ") + deviceName;
}
QString AppLocalizationsEn::removeFile(const QString& fileName) const { return QStringLiteral("Remove ") + fileName; }
QString AppLocalizationsEn::renameFile(const QString& fileName) const { return QStringLiteral("Rename ") + fileName; }
// The extension goes in as given: ".pdf" keeps its dot and "pdf" gets none.
QString AppLocalizationsEn::fileExtensionFixed(const QString& extension) const {
  return QStringLiteral("Extension ") + extension + QStringLiteral(", cannot be changed");
}
QString AppLocalizationsEn::fileNameField(const QString& fileName) const {
  return QStringLiteral("New name for ") + fileName + QStringLiteral(", without the extension");
}

QString AppLocalizationsEn::mobileDataTitle(const QString& size) const {
  return QStringLiteral("Send ") + size + QStringLiteral(" on mobile data?");
}
QString AppLocalizationsEn::mobileDataReceiveTitle(const QString& size) const {
  return QStringLiteral("Download ") + size + QStringLiteral(" on mobile data?");
}
QString AppLocalizationsEn::percent(qint64 wholePercent) const { return n(wholePercent) + QStringLiteral("%"); }
QString AppLocalizationsEn::speed(const QString& size) const { return size + QStringLiteral("/s"); }
QString AppLocalizationsEn::averageSpeed(const QString& size) const { return size + QStringLiteral("/s average"); }
QString AppLocalizationsEn::transfersActive(qint64 count) const { return n(count) + QStringLiteral(" active"); }
QString AppLocalizationsEn::transfersWaiting(qint64 count) const { return n(count) + QStringLiteral(" waiting"); }
QString AppLocalizationsEn::bgSending(const QString& fileCountText) const {
  return QStringLiteral("Sending ") + fileCountText;
}
QString AppLocalizationsEn::bgReceiving(const QString& fileCountText) const {
  return QStringLiteral("Receiving ") + fileCountText;
}
QString AppLocalizationsEn::timeLeft(const QString& duration) const { return duration + QStringLiteral(" left"); }
QString AppLocalizationsEn::durationSeconds(qint64 seconds) const { return n(seconds) + QStringLiteral(" s"); }
QString AppLocalizationsEn::durationMinutes(qint64 minutes) const { return n(minutes) + QStringLiteral(" min"); }
QString AppLocalizationsEn::durationHours(qint64 hours) const { return n(hours) + QStringLiteral(" h"); }
QString AppLocalizationsEn::sizeBytes(const QString& number) const { return number + QStringLiteral(" B"); }
QString AppLocalizationsEn::sizeKilobytes(const QString& number) const { return number + QStringLiteral(" KB"); }
QString AppLocalizationsEn::sizeMegabytes(const QString& number) const { return number + QStringLiteral(" MB"); }
QString AppLocalizationsEn::sizeGigabytes(const QString& number) const { return number + QStringLiteral(" GB"); }
QString AppLocalizationsEn::fileProgress(const QString& done, const QString& total) const {
  return done + QStringLiteral(" of ") + total;
}
// No plural form here: the noun follows the total, and a total of 1 still reads "1 of 1 parts".
QString AppLocalizationsEn::partsProgress(qint64 done, qint64 total) const {
  return n(done) + QStringLiteral(" of ") + n(total) + QStringLiteral(" parts");
}
QString AppLocalizationsEn::downloadedProgress(const QString& progress) const {
  return QStringLiteral("Downloaded ") + progress;
}
QString AppLocalizationsEn::uploadedProgress(const QString& progress) const {
  return QStringLiteral("Uploaded ") + progress;
}
QString AppLocalizationsEn::compressionSmaller(qint64 wholePercent) const {
  return n(wholePercent) + QStringLiteral("% smaller");
}
QString AppLocalizationsEn::savedTo(const QString& place) const { return QStringLiteral("Saved to ") + place; }
QString AppLocalizationsEn::heldDeleteBy(const QString& date) const {
  return QStringLiteral("Deleted from the server if not received by ") + date;
}

namespace {

// The two-letter language codes that were withdrawn, with their successors.
QString replaceDeprecated(const QString& language) {
  // Built once, on the first call. The codes are UTF-16 literals, so they compare with a QString
  // without any decoding.
  static const struct {
    const char16_t* old;
    const char16_t* now;
  } table[] = {{u"in", u"id"}, {u"iw", u"he"}, {u"ji", u"yi"}, {u"jw", u"jv"}, {u"mo", u"ro"}};
  for (const auto& r : table) {
    // An exact, case-sensitive match of the whole string, which is why both callers lower-case the
    // language first: "IW" would slip through unchanged. No successor is itself listed as an old
    // code, so one pass is enough.
    if (language == QStringView(r.old)) return QString::fromUtf16(r.now);
  }
  // Current codes, unknown codes and the empty string come back unchanged.
  return language;
}

// Cuts a locale name at each "-" or "_", so "en-US" and "en_US" both give "en" and "US". Empty
// parts are kept: "en__GB" gives three parts, the middle one empty.
QStringList localeParts(QStringView locale) {
  QStringList parts;
  // split() returns views into the caller's characters; toString() copies each one, so the list
  // stays valid after the locale's own buffer is gone.
  for (const auto part : locale.split(QRegularExpression(QStringLiteral("[-_]")))) parts.append(part.toString());
  return parts;
}

}  // namespace

QString localeLanguage(QStringView locale) {
  const auto parts = localeParts(locale);
  // front() must not be called on an empty list, hence the check. An empty language matches
  // nothing in the table and stays empty.
  return replaceDeprecated(parts.isEmpty() ? QString() : parts.front().toLower());
}

// Touches only the language part: "IW-il" becomes "he_il", with the region's letter case left as
// it came.
QString canonicalLocale(QStringView locale) {
  auto parts = localeParts(locale);
  if (parts.isEmpty()) return {};
  // Lower-casing has to come before the lookup, since the table holds lower-case codes. The result
  // is written back in place so that the join below picks it up.
  parts.front() = replaceDeprecated(parts.front().toLower());
  return parts.join(QLatin1Char('_'));
}

// The region plays no part in the choice: "en", "EN-us" and "en_GB" all get the same English
// table. The caller owns the returned object, and each call makes a new one.
std::unique_ptr<AppLocalizations> lookupAppLocalizations(QStringView locale) {
  if (localeLanguage(locale) == QStringLiteral("en")) return std::make_unique<AppLocalizationsEn>();
  // Names the locale in its canonical form, not as it was passed: a request for "iw-IL" is
  // reported as "he_IL".
  const QString message = QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"") +
                          canonicalLocale(locale) +
                          QStringLiteral("\". The app has no texts for it; please report this problem to the Kivo "
                                         "developers.");
  // std::runtime_error takes a std::string, and toStdString() encodes the message as UTF-8.
  throw UnsupportedLocale(message.toStdString());
}

QStringList AppLocalizationsDelegate::supportedLocales() { return {QStringLiteral("en")}; }

}  // namespace kivo::ui
