// kivo-driven on the offscreen platform, driven through AppDriver. With no server
// answering: the password prompt refuses a wrong password and takes the right one, the
// set-up screen shows and can be read, typed into and grabbed, failed ops and a line that
// is no request answer their reason, and quit answers before the app ends by itself. Over
// kivo_local_server, whose CA only SSL_CERT_FILE names: the app registers and shows its
// shell (the build trusts the system's roots).
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "testing/app_driver/driver_client.hpp"

using kivo::driver::AppDriver;
using kivo::driver::DriverAnswer;

namespace driver_smoke {

constexpr char kPassword[] = "right horse";

// One kivo-driven with a home of its own (XDG folders, Downloads, the file vault).
struct Driven {
  explicit Driven(const QString& home, const QString& caFile = {})
      : socket(home + QStringLiteral("/driver.sock")), driver(socket) {
    for (const char* d : {"config", "data/app.kivo/platform-keys", "runtime", "Downloads"})
      QDir().mkpath(home + QLatin1Char('/') + QLatin1String(d));
    QFile::setPermissions(home + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile marker(home + QStringLiteral("/data/app.kivo/platform-keys/vault-in-use"));
    if (marker.open(QIODevice::WriteOnly)) marker.write("file");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("KIVO_DRIVER_SOCKET"), socket);
    env.insert(QStringLiteral("KIVO_DRIVER_PASSWORD"), QString::fromLatin1(kPassword));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.remove(QStringLiteral("DISPLAY"));
    if (!caFile.isEmpty()) env.insert(QStringLiteral("SSL_CERT_FILE"), caFile);
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral(KIVO_DRIVEN), {});
  }
  ~Driven() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(10000);
    }
  }

  QString socket;
  QProcess process;
  AppDriver driver;
};

// kivo_local_server on its fixed ports, folder dir, until destroyed (SIGTERM).
struct LocalServer {
  explicit LocalServer(const QString& folder) : dir(folder) {
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(QStringLiteral(KIVO_LOCAL_SERVER), {QStringLiteral("--dir"), dir});
  }
  ~LocalServer() {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    if (!process.waitForFinished(20000)) process.kill();
    process.waitForFinished(5000);
  }
  bool ready() {
    return QTest::qWaitFor([&] { return QFile::exists(dir + QStringLiteral("/ready")) || process.state() == QProcess::NotRunning; },
                           30000) &&
           QFile::exists(dir + QStringLiteral("/ready"));
  }

  QString dir;
  QProcess process;
};

// The answer's error with what the window shows, for a failed check.
QByteArray seen(AppDriver& driver, const DriverAnswer& a) {
  return (a.error + QStringLiteral("; the window shows: ") + driver.texts().texts().join(QStringLiteral(" | "))).toUtf8();
}

}  // namespace driver_smoke

using namespace driver_smoke;

class DriverSmokeCheck : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void theSetUpScreenIsDrivenAndQuitEndsTheApp() {
    QTemporaryDir home;
    QVERIFY(home.isValid());
    Driven app(home.path());
    QVERIFY(app.process.waitForStarted(10000));
    QVERIFY2(app.driver.connect(30000), qPrintable(app.driver.lastError()));

    // A wrong password leaves the prompt up for another try; the right one unlocks.
    DriverAnswer a = app.driver.password(QStringLiteral("wrong"));
    QVERIFY2(a.ok, qPrintable(a.error));
    a = app.driver.password(QString::fromLatin1(kPassword));
    QVERIFY2(a.ok, qPrintable(a.error));
    a = app.driver.wait(QStringLiteral("SetUpScreen"), 60000);
    QVERIFY2(a.ok, qPrintable(a.error));
    a = app.driver.password(QString::fromLatin1(kPassword), 300);
    QVERIFY(!a.ok);
    QVERIFY(a.error.contains(QStringLiteral("no password prompt")));

    a = app.driver.text(QStringLiteral("setUpTitle"));
    QVERIFY2(a.ok, qPrintable(a.error));
    QCOMPARE(a.text(), QStringLiteral("Pick a username"));
    a = app.driver.texts();
    QVERIFY2(a.ok, qPrintable(a.error));
    QVERIFY(a.texts().contains(QStringLiteral("Pick a username")));
    QVERIFY(a.texts().contains(
        QStringLiteral("No new password: your login password protects your key, which never leaves this device.")));
    QVERIFY2(app.driver.waitText(QStringLiteral("find this device"), 5000).ok, qPrintable(app.driver.lastError()));

    // Typing reaches the field; the screen's state follows what was typed.
    a = app.driver.type(QStringLiteral("usernameField"), QStringLiteral("Ann.B_2"));
    QVERIFY2(a.ok, qPrintable(a.error));
    a = app.driver.property(QStringLiteral("usernameField"), QStringLiteral("text"));
    QVERIFY2(a.ok, qPrintable(a.error));
    QCOMPARE(a.value().toString(), QStringLiteral("Ann.B_2"));
    QVERIFY2(app.driver.key(QStringLiteral("Backspace")).ok, qPrintable(app.driver.lastError()));
    QCOMPARE(app.driver.property(QStringLiteral("usernameField"), QStringLiteral("text")).value().toString(),
             QStringLiteral("Ann.B_"));
    QVERIFY2(app.driver.key(QStringLiteral("Z")).ok, qPrintable(app.driver.lastError()));
    QCOMPARE(app.driver.text(QStringLiteral("usernameField")).text(), QStringLiteral("Ann.B_z"));

    const QString shot = home.filePath(QStringLiteral("setup.png"));
    a = app.driver.screenshot(shot);
    QVERIFY2(a.ok, qPrintable(a.error));
    const QImage image(shot);
    QVERIFY(!image.isNull());
    QVERIFY(image.width() > 100 && image.height() > 100);

    // Failures answer why, and the connection goes on.
    struct Case {
      const char* label;
      DriverAnswer answer;
      const char* error;
    };
    const Case cases[] = {
        {"wait for a missing item", app.driver.wait(QStringLiteral("noSuchItem"), 200), "\"noSuchItem\" did not show"},
        {"tap a missing item", app.driver.tap(QStringLiteral("noSuchItem"), 200), "\"noSuchItem\" was not found"},
        {"text of a missing item", app.driver.text(QStringLiteral("noSuchItem")), "no item \"noSuchItem\""},
        {"a missing property", app.driver.property(QStringLiteral("setUpTitle"), QStringLiteral("noSuchProperty")),
         "has no property \"noSuchProperty\""},
        {"a text never shown", app.driver.waitText(QStringLiteral("never shown anywhere"), 200), "no shown text"},
        {"an unknown key", app.driver.key(QStringLiteral("NoSuchKey")), "no key \"NoSuchKey\""},
        {"no file dialog", app.driver.pickFiles({shot}, 200), "no file dialog showed"},
        {"an unknown op", app.driver.call(QStringLiteral("fly")), "unknown op \"fly\""},
    };
    for (const Case& c : cases) {
      QVERIFY2(!c.answer.ok, c.label);
      QVERIFY2(c.answer.error.contains(QLatin1String(c.error)), qPrintable(QStringLiteral("%1: %2").arg(
                                                                    QLatin1String(c.label), c.answer.error)));
      QVERIFY2(c.answer.body.value(QStringLiteral("ok")) == false, c.label);
    }

    // A second connection is served too; a line that is no JSON object answers with no id.
    QLocalSocket raw;
    raw.connectToServer(app.socket);
    QVERIFY(raw.waitForConnected(5000));
    raw.write("{\"id\":7,\"op\":\n");
    QVERIFY(QTest::qWaitFor([&] { return raw.canReadLine() || (raw.waitForReadyRead(100) && raw.canReadLine()); }, 10000));
    const QJsonObject refused = QJsonDocument::fromJson(raw.readLine()).object();
    QCOMPARE(refused.value(QStringLiteral("ok")), QJsonValue(false));
    QVERIFY(refused.value(QStringLiteral("id")).isNull());
    QVERIFY(refused.value(QStringLiteral("error")).toString().startsWith(QStringLiteral("the request is no JSON object")));
    raw.disconnectFromServer();

    a = app.driver.quit();
    QVERIFY2(a.ok, qPrintable(a.error));
    QVERIFY(app.process.waitForFinished(60000));
    QCOMPARE(app.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.process.exitCode(), 0);
    QVERIFY(!app.driver.call(QStringLiteral("texts"), {}, 2000).ok);
  }

  void registersOverTheLocalServerTrustingItsCaFile() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LocalServer server(dir.filePath(QStringLiteral("server")));
    QVERIFY(server.ready());
    Driven app(dir.filePath(QStringLiteral("ann")), server.dir + QStringLiteral("/ca.pem"));
    QVERIFY(app.process.waitForStarted(10000));
    QVERIFY2(app.driver.connect(30000), qPrintable(app.driver.lastError()));

// A call that must succeed; else the failure with what the window shows.
#define DRIVEN_OK(call)                                            \
  do {                                                             \
    const DriverAnswer answer_ = (call);                           \
    if (!answer_.ok) QFAIL(seen(app.driver, answer_).constData()); \
  } while (false)
    DRIVEN_OK(app.driver.password(QString::fromLatin1(kPassword)));
    DRIVEN_OK(app.driver.type(QStringLiteral("usernameField"), QStringLiteral("ann"), 60000));
    DRIVEN_OK(app.driver.tap(QStringLiteral("continueButton")));
    // The identity's creation asks the owner once more.
    DRIVEN_OK(app.driver.password(QString::fromLatin1(kPassword)));
    DRIVEN_OK(app.driver.wait(QStringLiteral("AppShell"), 60000));
    DRIVEN_OK(app.driver.waitText(QStringLiteral("@ann"), 10000));
    DRIVEN_OK(app.driver.quit());
#undef DRIVEN_OK
    QVERIFY(app.process.waitForFinished(60000));
    QCOMPARE(app.process.exitCode(), 0);
  }
};

QTEST_GUILESS_MAIN(DriverSmokeCheck)
#include "driver_smoke_check.moc"
