// The error sentence of a message and the invite problem of an error.
#include <QTest>

#include "app/engine/error_text.hpp"

using namespace kivo::ui;

// Table-driven checks of how engine errors are put into words for the user. Each slot ending in
// _data fills rows, and Qt Test runs the slot of the same name without the suffix once per row.
// errorSentence is given a raw message and must return a tidy sentence; inviteProblemOf is given
// an error built from a code and a message and must return an InviteProblem or nothing. Columns
// are matched by name and type, so QFETCH has to repeat both. The metatype declared here lets the
// optional travel through such a column.
Q_DECLARE_METATYPE(std::optional<kivo::ui::InviteProblem>)

class ErrorTextTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The rows fix three steps: trim the ends, upper-case the first code point, add a full stop
  // unless the text already ends in a stop, an exclamation mark or a question mark.
  void sentence_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("sentence");
    QTest::newRow("spaces around, no stop") << QStringLiteral("  the server is busy \n") << QStringLiteral("The server is busy.");
    QTest::newRow("stop kept") << QStringLiteral("done.") << QStringLiteral("Done.");
    QTest::newRow("exclamation kept") << QStringLiteral("try again!") << QStringLiteral("Try again!");
    QTest::newRow("question kept") << QStringLiteral("are you sure?") << QStringLiteral("Are you sure?");
    // Nothing left after trimming must give an empty sentence, not a lone full stop.
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("blank") << QStringLiteral(" \t ") << QString();
    QTest::newRow("one letter") << QStringLiteral("x") << QStringLiteral("X.");
    QTest::newRow("already capital") << QStringLiteral("Key changed") << QStringLiteral("Key changed.");
    QTest::newRow("digit first") << QStringLiteral("3 files left") << QStringLiteral("3 files left.");
    QTest::newRow("non-ASCII first") << QStringLiteral("é") << QStringLiteral("É.");
    // U+10428 DESERET SMALL LETTER LONG I upper-cases to U+10400: the whole surrogate
    // pair is one code point.
    QTest::newRow("outside the BMP") << QString::fromUcs4(U"\U00010428bc") << QString::fromUcs4(U"\U00010400bc.");
    // One code point but two QChars: upper-casing the first QChar alone would change nothing.
    QTest::newRow("outside the BMP alone") << QString::fromUcs4(U"\U00010428") << QString::fromUcs4(U"\U00010400.");
    QTest::newRow("ends in a non-BMP character") << QString::fromUcs4(U"ok \U0001F600")
                                                 << QString::fromUcs4(U"Ok \U0001F600.");
    // Lower-casing the rest would turn ID into id.
    QTest::newRow("rest untouched") << QStringLiteral("unknown transfer ID") << QStringLiteral("Unknown transfer ID.");
  }
  void sentence() {
    QFETCH(QString, text);
    QFETCH(QString, sentence);
    QCOMPARE(errorSentence(text), sentence);
  }

  // The code is decisive first; the message, matched without regard to case, only refines some
  // codes.
  void inviteProblem_data() {
    QTest::addColumn<EngineErrorCode>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<std::optional<InviteProblem>>("problem");
    using C = EngineErrorCode;
    using P = InviteProblem;
    // Rows need the column's exact type, so a bare std::nullopt would not do.
    const std::optional<P> none;
    QTest::newRow("bad invite, any message") << C::badInvite << QStringLiteral("already used") << std::optional(P::notFound);
    QTest::newRow("bad invite, empty") << C::badInvite << QString() << std::optional(P::notFound);
    QTest::newRow("already used") << C::inviteUnavailable << QStringLiteral("the invite was Already Used")
                                  << std::optional(P::used);
    QTest::newRow("conflict") << C::inviteUnavailable << QStringLiteral("server said CONFLICT") << std::optional(P::used);
    // Both phrases occur, so this row fixes which one wins.
    QTest::newRow("used before expired") << C::inviteUnavailable << QStringLiteral("already used and expired")
                                         << std::optional(P::used);
    QTest::newRow("expired, any case") << C::inviteUnavailable << QStringLiteral("the invite has EXPIRED")
                                       << std::optional(P::expired);
    QTest::newRow("expired before own") << C::inviteUnavailable << QStringLiteral("own invite expired")
                                        << std::optional(P::expired);
    QTest::newRow("own invite") << C::inviteUnavailable << QStringLiteral("this is your Own Invite")
                                << std::optional(P::own);
    QTest::newRow("unavailable otherwise") << C::inviteUnavailable << QStringLiteral("gone") << std::optional(P::notFound);
    QTest::newRow("invalid argument, own") << C::invalidArgument << QStringLiteral("cannot accept your own invite")
                                           << std::optional(P::own);
    // For invalidArgument only the own-invite phrase counts; "expired" is ignored here.
    QTest::newRow("invalid argument, other") << C::invalidArgument << QStringLiteral("bad call: expired") << none;
    QTest::newRow("other code mentioning use") << C::serverError << QStringLiteral("already used") << none;
    QTest::newRow("other code mentioning own") << C::notAContact << QStringLiteral("own invite") << none;
  }
  void inviteProblem() {
    QFETCH(EngineErrorCode, code);
    QFETCH(QString, message);
    QFETCH(std::optional<InviteProblem>, problem);
    QCOMPARE(inviteProblemOf(EngineError(code, message)), problem);
  }
};

QTEST_GUILESS_MAIN(ErrorTextTest)
#include "error_text_test.moc"
