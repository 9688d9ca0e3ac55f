// The password prompt: what each password check result answers, three tries, cancelling,
// its button's text, its place and size, and that the check runs off the UI thread with
// the prompt's user and password.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "kivo-platform-keys/answers.hpp"
#include "kivo-platform-keys/password_prompt.hpp"

using namespace kivo::platform_keys;

namespace password_prompt_test {

// Answers each check with the next scripted code and records what it was given.
struct Checks {
  // Guards the script and the record: the check uses them off the UI thread while count() reads
  // from the test's thread.
  std::mutex mutex;
  QList<int> codes;
  QList<std::pair<QString, QByteArray>> seen;
  std::atomic<bool> onUiThread{false};

  PasswordCheck check() {
    // The returned function points into this object, which therefore has to outlive the
    // authenticator that holds it.
    return [this](const QString& user, const QByteArray& password) {
      // The application object lives on the UI thread. The flag is only ever raised, so one check
      // on the wrong thread shows even among several right ones.
      if (QThread::currentThread() == QCoreApplication::instance()->thread()) onUiThread = true;
      std::lock_guard lock(mutex);
      seen.append({user, password});
      // When the script has run out the answer is a refusal, so an unplanned extra check cannot
      // unlock by accident.
      return codes.isEmpty() ? 7 : codes.takeFirst();
    };
  }
  qsizetype count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

struct Outcome {
  std::optional<QVariantMap> answer;
  std::shared_ptr<AuthContext> context;
};

struct Rig {
  // Declared before the authenticator, so it is built first and destroyed last; the
  // authenticator's check uses it.
  Checks checks;
  PasswordAuthenticator authenticator{checks.check(), QStringLiteral("ada")};
  Outcome outcome;

  PasswordDialog* open(const PromptRequest& request = {QStringLiteral("Unlock Kivo"), QStringLiteral("unlock Kivo")}) {
    authenticator.prompt(request, [this](QVariantMap a, std::shared_ptr<AuthContext> c) {
      // A prompt answers once; a second answer ends the program here instead of overwriting the
      // first.
      if (outcome.answer) qFatal("answered twice");
      outcome = {std::move(a), std::move(c)};
    });
    // The dialog has to exist as soon as prompt() returns. Waiting until it is exposed makes sure
    // the simulated keys and clicks reach a shown window.
    PasswordDialog* d = authenticator.dialog();
    if (!d || !QTest::qWaitForWindowExposed(d)) qFatal("no prompt window");
    return d;
  }
  // Types the password and presses Unlock; waits until the check has answered.
  void enter(PasswordDialog* d, const QString& password) {
    // Taken before the click, so the first wait below is for this try's check and not for an
    // earlier one.
    const qsizetype before = checks.count();
    QPointer<QLineEdit> field = d->findChild<QLineEdit*>(QStringLiteral("password"));
    QTest::keyClicks(field, password);
    QTest::mouseClick(d->findChild<QPushButton*>(QStringLiteral("unlock")), Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return checks.count() > before; }, 20000)) qFatal("no check");
    // A check is counted when it runs, before its result is back on the UI thread, hence a second
    // wait. It ends when an answer came, the field is gone, or the field is enabled and empty for
    // another try.
    if (!QTest::qWaitFor([&] { return outcome.answer || !field || (field->isEnabled() && field->text().isEmpty()); }, 20000))
      qFatal("the check did not end");
  }
  QVariantMap result() {
    if (!QTest::qWaitFor([&] { return outcome.answer.has_value(); }, 20000)) qFatal("no answer");
    return *outcome.answer;
  }
};

}  // namespace password_prompt_test

using namespace password_prompt_test;

class PasswordPromptTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void theRightPasswordUnlocks() {
    Rig rig;
    rig.checks.codes = {0};
    PasswordDialog* d = rig.open({QStringLiteral("Create your Kivo identity"), QStringLiteral("create your Kivo identity")});
    QCOMPARE(d->windowTitle(), QStringLiteral("Create your Kivo identity"));
    QVERIFY(d->isWindow());
    QVERIFY(d->findChild<QLineEdit*>(QStringLiteral("password"))->echoMode() == QLineEdit::Password);
    rig.enter(d, QStringLiteral("s3cret"));
    QCOMPARE(rig.result(), status(QStringLiteral("unlocked")));
    QVERIFY(rig.outcome.context);
    // One check only, with the user name given to the constructor and the typed text as bytes.
    QCOMPARE(rig.checks.seen, (QList<std::pair<QString, QByteArray>>{{QStringLiteral("ada"), "s3cret"}}));
    QVERIFY(!rig.checks.onUiThread);
    // The dialog may go a little later than the answer comes, so this retries while events run.
    QTRY_VERIFY(!rig.authenticator.dialog());
  }

  // The button names the act the request gives (an unlock without one: "Unlock"); the
  // prompt opens over the app's window while that is shown; after a wrong password the
  // note shows and the window has grown so that no text is cut.
  void thePromptNamesItsActAndFitsItsTexts() {
    Rig rig;
    QWidget window;
    window.resize(900, 700);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    rig.authenticator.setWindow(&window);
    // The first password is refused, which brings up the note; the second ends the prompt.
    rig.checks.codes = {7, 0};
    PasswordDialog* d = rig.open({QStringLiteral("Create your Kivo identity"), QStringLiteral("create your Kivo identity"),
                                  QStringLiteral("Create identity")});
    QCOMPARE(d->accept()->text(), QStringLiteral("Create identity"));
    QCOMPARE(d->parentWidget(), &window);
    // A child widget with a parent would normally be drawn inside it; this one must still be a
    // window of its own.
    QVERIFY(d->isWindow());
    rig.enter(d, QStringLiteral("nope"));
    QVERIFY(!rig.outcome.answer);
    QVERIFY(d->findChild<QLabel*>(QStringLiteral("note"))->isVisible());
    // The new size comes through the event loop, so it is waited for. heightForWidth is the height
    // the wrapped texts need at the present width.
    QTRY_VERIFY(d->height() >= d->heightForWidth(d->width()));
    for (QLabel* label : d->findChildren<QLabel*>()) {
      if (!label->isVisible()) continue;
      // Two ways a text could be cut: its label is lower than the wrapped lines need, or the label
      // reaches past the dialog's lower edge.
      QVERIFY2(label->height() >= label->heightForWidth(label->width()), qPrintable(label->text()));
      QVERIFY2(label->geometry().bottom() < d->height(), qPrintable(label->text()));
    }
    rig.enter(d, QStringLiteral("yes"));
    QCOMPARE(rig.result(), status(QStringLiteral("unlocked")));

    // A fresh rig with no window set and no act in the request: the button falls back to its
    // default text and the dialog has no parent.
    Rig unlock;
    PasswordDialog* plain = unlock.open();
    QCOMPARE(plain->accept()->text(), QStringLiteral("Unlock"));
    QCOMPARE(plain->parentWidget(), nullptr);
  }

  void threeWrongPasswordsFail() {
    Rig rig;
    rig.checks.codes = {7, 7, 7};
    PasswordDialog* d = rig.open();
    rig.enter(d, QStringLiteral("one"));
    QVERIFY(!rig.outcome.answer);
    QVERIFY(d->findChild<QLabel*>(QStringLiteral("note"))->isVisible());
    rig.enter(d, QStringLiteral("two"));
    QVERIFY(!rig.outcome.answer);
    rig.enter(d, QStringLiteral("three"));
    QCOMPARE(rig.result(), status(QStringLiteral("failed"), QStringLiteral("PAM error 7")));
    // The context comes only with an unlock; a failed prompt hands over none.
    QVERIFY(!rig.outcome.context);
    QCOMPARE(rig.checks.count(), 3);
  }

  void aWrongPasswordThenTheRightOneUnlocks() {
    Rig rig;
    rig.checks.codes = {7, 0};
    PasswordDialog* d = rig.open();
    rig.enter(d, QStringLiteral("nope"));
    rig.enter(d, QStringLiteral("yes"));
    QCOMPARE(rig.result(), status(QStringLiteral("unlocked")));
    // The second check gets only the second password: the field was cleared after the refusal, so
    // nothing of "nope" is left in front of it.
    QCOMPARE(rig.checks.seen.last().second, QByteArray("yes"));
  }

  void anAccountWithoutAUsablePasswordIsUnavailable() {
    Rig rig;
    // Unlike 7, code 9 is not worth another try: the prompt ends after a single check and answers
    // unavailable instead of failed.
    rig.checks.codes = {9};
    rig.enter(rig.open(), QStringLiteral("x"));
    QCOMPARE(rig.result(), status(QStringLiteral("unavailable"), QStringLiteral("PAM error 9")));
    QCOMPARE(rig.checks.count(), 1);
  }

  void cancellingOrClosingAnswersCancelled() {
    {
      // Each way of leaving gets its own rig, since a rig takes one answer only.
      Rig rig;
      PasswordDialog* d = rig.open();
      QTest::mouseClick(d->findChild<QPushButton*>(QStringLiteral("cancel")), Qt::LeftButton);
      QCOMPARE(rig.result(), status(QStringLiteral("cancelled")));
    }
    {
      Rig rig;
      rig.open()->close();
      QCOMPARE(rig.result(), status(QStringLiteral("cancelled")));
      // Closing the window must not send the empty field to the check.
      QCOMPARE(rig.checks.count(), 0);
    }
  }

  void noUserNoPrompt() {
    // Only the user name differs between the two: without one no password can be checked, so the
    // authenticator reports itself unavailable. The check function can be empty because no prompt
    // is opened.
    PasswordAuthenticator authenticator({}, QString());
    QCOMPARE(authenticator.unavailable(),
             std::optional(status(QStringLiteral("unavailable"), QStringLiteral("unlock is not available"))));
    PasswordAuthenticator named({}, QStringLiteral("ada"));
    QCOMPARE(named.unavailable(), std::nullopt);
  }
};

// Builds a full QApplication, which the dialogs need.
QTEST_MAIN(PasswordPromptTest)
#include "password_prompt_test.moc"
