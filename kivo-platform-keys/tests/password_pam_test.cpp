// The password prompt through PAM itself: pam_wrapper loads a "kivo" service of the test's
// own whose pam_matrix module checks a password file. The program runs itself again with
// pam_wrapper preloaded; without libpam-wrapper it skips.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kivo-platform-keys/answers.hpp"
#include "kivo-platform-keys/pam_check.hpp"
#include "kivo-platform-keys/password_prompt.hpp"

using namespace kivo::platform_keys;

namespace password_pam_test {

constexpr const char* kLibDir = "/usr/lib/x86_64-linux-gnu";
// Set on each path that returns from the attempt to run again; initTestCase then skips the whole
// class.
const char* skipReason = nullptr;

std::string wrapperLibrary() { return std::string(kLibDir) + "/libpam_wrapper.so"; }
std::string matrixModule() { return std::string(kLibDir) + "/pam_wrapper/pam_matrix.so"; }

// Writes the service and the password file, sets pam_wrapper's variables and runs this
// program again. Returns only when that is not possible.
void reexecUnderPamWrapper(char** argv) {
  if (access(wrapperLibrary().c_str(), R_OK) != 0 || access(matrixModule().c_str(), R_OK) != 0) {
    skipReason = "libpam-wrapper is not installed (scripts/install-deps.sh installs it)";
    return;
  }
  const QString user = currentUserName();
  char dirTemplate[] = "/tmp/kivo-pam-XXXXXX";
  // mkdtemp replaces the X's in place, so from here dirTemplate holds the real path, and the
  // variables set below reuse it.
  if (user.isEmpty() || !mkdtemp(dirTemplate)) {
    skipReason = "no user name or no temporary folder";
    return;
  }
  const QString dir = QString::fromLocal8Bit(dirTemplate);
  const QString passdb = dir + QStringLiteral("/passdb");
  QFile db(passdb);
  if (!db.open(QIODevice::WriteOnly)) qFatal("cannot write the password file");
  // One entry: user, password, service. The user is whoever runs the test, because Rig's
  // authenticator checks the process's own user.
  db.write((user + QStringLiteral(":right horse:kivo\n")).toUtf8());
  db.close();
  QFile service(dir + QStringLiteral("/kivo"));
  if (!service.open(QIODevice::WriteOnly)) qFatal("cannot write the service");
  // PAM keeps separate rules for auth (the password) and account (whether the account may be
  // used), so the service gets one line for each, both naming the same password file.
  for (const char* type : {"auth", "account"}) {
    service.write(QStringLiteral("%1 required %2 passdb=%3 verbose\n")
                      .arg(QLatin1String(type), QString::fromStdString(matrixModule()), passdb)
                      .toUtf8());
  }
  service.close();
  std::string preload = wrapperLibrary();
  // A preload list already set is kept behind the wrapper: /x.so becomes the wrapper's path, a
  // colon, then /x.so.
  if (const char* old = std::getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  // This variable is also the mark main() looks for; without it the second run would start a
  // third, and so on.
  setenv("PAM_WRAPPER", "1", 1);
  setenv("PAM_WRAPPER_SERVICE_DIR", dirTemplate, 1);
  // Deep binding and the sanitizers' interceptors do not go together; the sanitizer
  // runtime need not come first once pam_wrapper is preloaded. (pam_wrapper 1.1.4 reads
  // the variable under uid_wrapper's name.)
  setenv("PAM_WRAPPER_DISABLE_DEEPBIND", "1", 1);
  setenv("UID_WRAPPER_DISABLE_DEEPBIND", "1", 1);
  std::string asan = "verify_asan_link_order=0";
  // Appended last, so that it wins over the same option in the existing value.
  if (const char* old = std::getenv("ASAN_OPTIONS"); old && *old) asan = std::string(old) + ":" + asan;
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
  // Tells the second run which folder to remove in cleanupTestCase; a successful exec leaves this
  // run no chance to do it.
  setenv("KIVO_PAM_TEST_DIR", dirTemplate, 1);
  // A successful execv does not return, so the line after it runs only on failure.
  execv("/proc/self/exe", argv);
  skipReason = "could not run again under pam_wrapper";
}

struct Rig {
  PasswordAuthenticator authenticator;  // pamCheck under "kivo", the process's user
  std::optional<QVariantMap> answer;

  PasswordDialog* open() {
    authenticator.prompt({QStringLiteral("Unlock Kivo"), QStringLiteral("unlock Kivo")},
                         [this](QVariantMap a, std::shared_ptr<AuthContext>) { answer = std::move(a); });
    PasswordDialog* d = authenticator.dialog();
    if (!d || !QTest::qWaitForWindowExposed(d)) qFatal("no prompt window");
    return d;
  }
  void enter(PasswordDialog* d, const QString& password) {
    // A QPointer, because the dialog and its field may be deleted while the wait below runs the
    // event loop.
    QPointer<QLineEdit> field = d->findChild<QLineEdit*>(QStringLiteral("password"));
    QTest::keyClicks(field, password);
    QTest::mouseClick(d->findChild<QPushButton*>(QStringLiteral("unlock")), Qt::LeftButton);
    // Three ways to be done: an answer came, the field is gone, or it is enabled and empty again
    // for another try.
    if (!QTest::qWaitFor([&] { return answer || !field || (field->isEnabled() && field->text().isEmpty()); }, 30000))
      qFatal("the check did not end");
  }
};

}  // namespace password_pam_test

using namespace password_pam_test;

class PasswordPamTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    if (skipReason) QSKIP(skipReason);
  }
  void cleanupTestCase() {
    if (const char* dir = std::getenv("KIVO_PAM_TEST_DIR")) QDir(QString::fromLocal8Bit(dir)).removeRecursively();
  }

  void theUsersPasswordUnlocks() {
    // First the check alone, without a window: 0 is PAM's success code. The same password then
    // goes through the dialog.
    QCOMPARE(pamCheck(kPamService, currentUserName(), "right horse"), 0);
    Rig rig;
    rig.enter(rig.open(), QStringLiteral("right horse"));
    QTRY_VERIFY(rig.answer.has_value());
    QCOMPARE(*rig.answer, status(QStringLiteral("unlocked")));
  }

  void threeWrongPasswordsFail() {
    Rig rig;
    PasswordDialog* d = rig.open();
    // The last two are the halves of the right password, so a partial match would show up here.
    for (const char* wrong : {"wrong", "horse", "right"}) {
      // No answer may exist before any of the tries: the first two refusals keep the prompt open
      // and the third ends it with the last PAM code.
      QVERIFY(!rig.answer);
      rig.enter(d, QString::fromLatin1(wrong));
    }
    QTRY_VERIFY(rig.answer.has_value());
    QCOMPARE(*rig.answer, status(QStringLiteral("failed"), QStringLiteral("PAM error 7")));
  }
};

int main(int argc, char** argv) {
  // Done before QApplication is built, so a successful run again sets up the application only
  // once. If it returns, the program carries on here and the tests skip.
  if (!std::getenv("PAM_WRAPPER")) reexecUnderPamWrapper(argv);
  QApplication app(argc, argv);
  PasswordPamTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "password_pam_test.moc"
