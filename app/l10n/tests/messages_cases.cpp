// The English table's messages, their plural forms and numbers, and which locales load.
#include <QTest>

#include "app/l10n/app_localizations.hpp"

using namespace kivo::ui;

class MessagesCases : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The messages are built here, while the rows are being made, and messages() only compares the
  // two strings. A new message with parameters needs just a row; its name is what a failure report
  // shows.
  void messages_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("english");
    const AppLocalizationsEn t;
    // The name is passed without the @, which each message adds itself; a caller that passed
    // "@anna.b" would get two. The dot shows that punctuation in a name comes through unchanged.
    const QString u = QStringLiteral("anna.b");
    const auto row = [](const char* name, const QString& text, const char16_t* english) {
      QTest::newRow(name) << text << QString::fromUtf16(english);
    };
    row("connectedWith", t.connectedWith(u), u"Connected with @anna.b");
    row("composerHint", t.composerHint(u), u"Send to @anna.b");
    row("dropToSend", t.dropToSend(u), u"Drop to send to @anna.b");
    row("keyChanged", t.keyChanged(u), u"Key changed. Check with @anna.b before sending.");
    row("handle", t.handle(u), u"@anna.b");
    row("toUser", t.toUser(u), u"To @anna.b");
    row("fromUser", t.fromUser(u), u"From @anna.b");
    row("albumFileFrom", t.albumFileFrom(u), u"from @anna.b");
    row("connectTitle", t.connectTitle(u), u"Connect with @anna.b?");
    row("isYourDeviceTitle", t.isYourDeviceTitle(u), u"Is @anna.b your device?");
    row("inviteCodeLabel", t.inviteCodeLabel(u), u"Invite code for @anna.b");
    row("recoverUsername", t.recoverUsername(u), u"Recover @anna.b");
    row("usernameTaken", t.usernameTaken(u), u"@anna.b is taken.");
    row("recoverConfirmTitle", t.recoverConfirmTitle(u), u"Recover @anna.b?");
    // The name stands in this message twice, and both places have to be filled.
    row("recoverConfirmBody", t.recoverConfirmBody(u),
        u"Ask the administrator to give @anna.b to this device? Only do this if @anna.b was yours.");
    row("recoveryWaitingBody", t.recoveryWaitingBody(u),
        u"We asked the administrator to give @anna.b to this device. This can take a while. You can close the "
        u"app; we'll keep the request.");
    row("recoveryCancelBody", t.recoveryCancelBody(u),
        u"The administrator will no longer be asked to give @anna.b to this device.");
    row("approvalWaitingBody", t.approvalWaitingBody(u),
        u"@anna.b is registered. The person running this Kivo server needs to approve it before you can add "
        u"people or send files.");
    // Only the count is a parameter; the 500 after the slash belongs to the message.
    row("noteCounter", t.noteCounter(12), u"12/500");
    row("albumChip", t.albumChip(QStringLiteral("Trip")), u"Album: Trip");
    // Both parts arrive as finished phrases with their plurals already chosen, and the message
    // only joins them.
    row("albumSubtitle", t.albumSubtitle(QStringLiteral("3 files"), QStringLiteral("2 people")),
        u"3 files \u00b7 2 people");
    row("thisDeviceNamed", t.thisDeviceNamed(QStringLiteral("Desk")), u"This device \u00b7 Desk");
    row("removeFile", t.removeFile(QStringLiteral("a.jpg")), u"Remove a.jpg");
    row("renameFile", t.renameFile(QStringLiteral("a.jpg")), u"Rename a.jpg");
    row("fileExtensionFixed", t.fileExtensionFixed(QStringLiteral(".jpg")), u"Extension .jpg, cannot be changed");
    row("fileNameField", t.fileNameField(QStringLiteral("a.jpg")), u"New name for a.jpg, without the extension");
    row("mobileDataTitle", t.mobileDataTitle(QStringLiteral("3 MB")), u"Send 3 MB on mobile data?");
    row("mobileDataReceiveTitle", t.mobileDataReceiveTitle(QStringLiteral("3 MB")), u"Download 3 MB on mobile data?");
    row("percent", t.percent(42), u"42%");
    // Takes a size that already has its unit and adds the "/s", so a bare number would come out
    // without a unit.
    row("speed", t.speed(QStringLiteral("1.5 MB")), u"1.5 MB/s");
    row("averageSpeed", t.averageSpeed(QStringLiteral("1.5 MB")), u"1.5 MB/s average");
    row("transfersActive", t.transfersActive(2), u"2 active");
    row("transfersWaiting", t.transfersWaiting(1), u"1 waiting");
    row("bgSending", t.bgSending(QStringLiteral("2 files")), u"Sending 2 files");
    row("bgReceiving", t.bgReceiving(QStringLiteral("1 file")), u"Receiving 1 file");
    row("timeLeft", t.timeLeft(QStringLiteral("2 min")), u"2 min left");
    row("durationSeconds", t.durationSeconds(59), u"59 s");
    row("durationMinutes", t.durationMinutes(2), u"2 min");
    row("durationHours", t.durationHours(2), u"2 h");
    // The four size messages take the number as text and add only the unit. Rounding and the
    // choice of unit have to be done before the call.
    row("sizeBytes", t.sizeBytes(QStringLiteral("999")), u"999 B");
    row("sizeKilobytes", t.sizeKilobytes(QStringLiteral("1.3")), u"1.3 KB");
    row("sizeMegabytes", t.sizeMegabytes(QStringLiteral("2.5")), u"2.5 MB");
    row("sizeGigabytes", t.sizeGigabytes(QStringLiteral("1500")), u"1500 GB");
    // The first value is a bare number and the second brings the unit, so the unit is printed once
    // for both.
    row("fileProgress", t.fileProgress(QStringLiteral("0.5"), QStringLiteral("2.5 MB")), u"0.5 of 2.5 MB");
    row("partsProgress", t.partsProgress(3, 12), u"3 of 12 parts");
    row("downloadedProgress", t.downloadedProgress(QStringLiteral("1 of 2 MB")), u"Downloaded 1 of 2 MB");
    row("uploadedProgress", t.uploadedProgress(QStringLiteral("1 of 2 MB")), u"Uploaded 1 of 2 MB");
    row("compressionSmaller", t.compressionSmaller(30), u"30% smaller");
    row("savedTo", t.savedTo(QStringLiteral("Downloads")), u"Saved to Downloads");
    row("heldDeleteBy", t.heldDeleteBy(QStringLiteral("Tue 3 Mar")),
        u"Deleted from the server if not received by Tue 3 Mar");
    // Parameters are taken as they are: nothing trimmed or escaped.
    row("markup kept", t.removeFile(QStringLiteral(" <b>x</b>&amp; ")), u"Remove  <b>x</b>&amp; ");
  }
  // Runs once for each row of messages_data().
  void messages() {
    QFETCH(QString, text);
    QFETCH(QString, english);
    QCOMPARE(text, english);
  }

  // Covers the messages that choose their words by a count, at the counts where the form changes,
  // and some that print a number without any forms.
  void plurals_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("english");
    const AppLocalizationsEn t;
    const auto row = [](const char* name, const QString& text, const char16_t* english) {
      QTest::newRow(name) << text << QString::fromUtf16(english);
    };
    // Zero takes the general form in English, so only exactly 1 is singular.
    row("fileCount 0", t.fileCount(0), u"0 files");
    row("fileCount 1", t.fileCount(1), u"1 file");
    row("fileCount 2", t.fileCount(2), u"2 files");
    row("fileCount 12000, no grouping", t.fileCount(12000), u"12000 files");
    // A zero form and no one form.
    row("fileHeld 0", t.fileHeld(0), u"Held \u00b7 < 1 h left");
    // One hour goes through the general form, since "h" is the same for one and many; only 0 has
    // words of its own.
    row("fileHeld 1", t.fileHeld(1), u"Held \u00b7 1 h left");
    row("fileHeld 48", t.fileHeld(48), u"Held \u00b7 48 h left");
    row("inviteNote 1", t.inviteNote(1), u"Works once. Expires in 1 day.");
    row("inviteNote 7", t.inviteNote(7), u"Works once. Expires in 7 days.");
    row("recoveryDaysLeft 1", t.recoveryDaysLeft(1), u"Request kept for 1 more day");
    row("recoveryDaysLeft 2", t.recoveryDaysLeft(2), u"Request kept for 2 more days");
    // The two forms are separate words, person and people, so a plural cannot be made by adding an
    // s.
    row("albumPeople 0", t.albumPeople(0), u"0 people");
    row("albumPeople 1", t.albumPeople(1), u"1 person");
    // The count picks the form while the device name is filled in as it is, in both forms.
    row("guestDeclined 1", t.guestDeclined(1, QStringLiteral("Pixel 8")), u"Declined 1 file from Pixel 8.");
    row("guestDeclined 3", t.guestDeclined(3, QStringLiteral("Pixel 8")), u"Declined 3 files from Pixel 8.");
    row("guestAskMore 1", t.guestAskMore(1), u"and 1 more");
    row("guestAskMore 5", t.guestAskMore(5), u"and 5 more");
    row("noteCounter 0", t.noteCounter(0), u"0/500");
    // The percentage is printed as given, neither capped at 100 nor grouped as 12,000.
    row("percent 12000", t.percent(12000), u"12000%");
    row("partsProgress 12000", t.partsProgress(12000, 12000), u"12000 of 12000 parts");
  }
  void plurals() {
    QFETCH(QString, text);
    QFETCH(QString, english);
    QCOMPARE(text, english);
  }

  // A small sample of the texts without parameters, along with the name the table gives itself.
  void fixedTexts() {
    const AppLocalizationsEn t;
    QCOMPARE(t.localeName(), QStringLiteral("en"));
    QCOMPARE(t.back(), QStringLiteral("Back"));
    QCOMPARE(t.stateWaitingForWifi(), QStringLiteral("Waiting for Wi-Fi"));
  }

  // The language decides, after deprecated codes are replaced.
  void locales_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<bool>("supported");
    QTest::addColumn<QString>("canonical");
    QTest::newRow("en") << QStringLiteral("en") << true << QStringLiteral("en");
    // The region survives in the canonical name but has no say in whether the locale is supported.
    QTest::newRow("en_GB") << QStringLiteral("en_GB") << true << QStringLiteral("en_GB");
    // A hyphen is accepted as separator and becomes an underscore.
    QTest::newRow("en-US") << QStringLiteral("en-US") << true << QStringLiteral("en_US");
    QTest::newRow("EN upper case") << QStringLiteral("EN") << true << QStringLiteral("en");
    QTest::newRow("de") << QStringLiteral("de") << false << QStringLiteral("de");
    QTest::newRow("de_DE") << QStringLiteral("de_DE") << false << QStringLiteral("de_DE");
    // The old code is replaced before the lookup, so the canonical name, and with it the error
    // message, says "he" and not "iw".
    QTest::newRow("iw is he") << QStringLiteral("iw") << false << QStringLiteral("he");
    QTest::newRow("in_ID is id_ID") << QStringLiteral("in_ID") << false << QStringLiteral("id_ID");
    QTest::newRow("empty") << QString() << false << QString();
  }
  // A supported locale has to load a table and the test returns there; any other has to make the
  // lookup throw. Both kinds first check the canonical name.
  void locales() {
    QFETCH(QString, locale);
    QFETCH(bool, supported);
    QFETCH(QString, canonical);
    QCOMPARE(AppLocalizationsDelegate::isSupported(locale), supported);
    QCOMPARE(canonicalLocale(locale), canonical);
    if (supported) {
      const auto table = AppLocalizationsDelegate::load(locale);
      QVERIFY(table);
      // The table reports its own name and not the requested one: asking for en_GB also gives
      // "en".
      QCOMPARE(table->localeName(), QStringLiteral("en"));
      return;
    }
    try {
      (void)lookupAppLocalizations(locale);
      // Reached only if the lookup returned normally. QFAIL records the failure and leaves the
      // function.
      QFAIL("an unsupported locale loaded");
    } catch (const UnsupportedLocale& e) {
      const QString message = QString::fromStdString(e.what());
      // Only the start of the message is fixed, up to the quoted name in its canonical form: in_ID
      // has to appear as "id_ID". Of the rest, only the word "report" is required.
      QVERIFY2(message.startsWith(QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"") +
                                  canonical + QStringLiteral("\".")),
               qPrintable(message));
      QVERIFY2(message.contains(QStringLiteral("report")), qPrintable(message));
    }
  }

  // The list has to match exactly, so adding a language means changing this line as well as the
  // locale rows above. A delegate that replaces another one asks for no reload.
  void delegate() {
    QCOMPARE(AppLocalizationsDelegate::supportedLocales(), QStringList{QStringLiteral("en")});
    QVERIFY(!AppLocalizationsDelegate::shouldReload(AppLocalizationsDelegate{}));
  }
};

// Text alone is tested, so no GUI application is started.
QTEST_GUILESS_MAIN(MessagesCases)
#include "messages_cases.moc"
