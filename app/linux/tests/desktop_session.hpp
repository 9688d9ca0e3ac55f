#pragma once
// A desktop session of a test program's own: private D-Bus buses (a session bus and a bus
// that stands for the system bus), an Xvfb display, and python3-dbusmock services on them.
// The buses and the display start before the application object (their addresses go into
// the environment); each piece reports why it is missing instead, so that the test skips.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTest>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace kivo::shell::testing {

// A program started with its standard output on a pipe; stopped when destroyed.
class Daemon {
 public:
  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }

  // Starts argv; false when it cannot be run.
  bool start(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return false;
    }
    out_ = ::fdopen(fds[0], "r");
    return out_ != nullptr;
  }
  // The first line it writes, without its line break; empty when it ends first.
  std::string firstLine() {
    char line[1024];
    if (!out_ || !std::fgets(line, sizeof line, out_)) return {};
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

inline bool executable(const char* path) { return ::access(path, X_OK) == 0; }

// A bus that activates nothing: only the services a test starts are on it.
class PrivateBus {
 public:
  // Starts the bus and puts its address in the variable; empty reason when it runs.
  std::string start(const char* variable) {
    if (!executable("/usr/bin/dbus-daemon")) return "dbus-daemon is not installed";
    char dir[] = "/tmp/kivo-bus-XXXXXX";
    if (!::mkdtemp(dir)) return "no temporary folder";
    dir_ = dir;
    const std::string config = dir_ + "/bus.conf";
    FILE* f = std::fopen(config.c_str(), "w");
    if (!f) return "cannot write the bus configuration";
    std::fprintf(f,
                 "<busconfig><type>session</type><listen>unix:dir=%s</listen><auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
                 dir_.c_str());
    std::fclose(f);
    if (!daemon_.start({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}))
      return "dbus-daemon did not start";
    address_ = daemon_.firstLine();
    if (address_.empty()) return "dbus-daemon gave no address";
    ::setenv(variable, address_.c_str(), 1);
    return {};
  }
  ~PrivateBus() {
    if (!dir_.empty()) QDir(QString::fromStdString(dir_)).removeRecursively();
  }
  const std::string& address() const { return address_; }

 private:
  Daemon daemon_;
  std::string dir_;
  std::string address_;
};

// An X server on a free display, which goes into DISPLAY.
class VirtualDisplay {
 public:
  std::string start() {
    if (!executable("/usr/bin/Xvfb")) return "Xvfb is not installed (scripts/install-deps.sh installs xvfb)";
    if (!server_.start({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                        "-noreset"}))
      return "Xvfb did not start";
    const std::string number = server_.firstLine();
    if (number.empty()) return "Xvfb gave no display";
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    return {};
  }

 private:
  Daemon server_;
  std::string display_;
};

inline std::string dbusmockMissing() {
  if (!executable("/usr/bin/python3")) return "python3 is not installed";
  if (QProcess::execute(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import dbusmock")}) != 0)
    return "python3-dbusmock is not installed (scripts/install-deps.sh installs it)";
  return {};
}

// One python3-dbusmock service; the arguments are dbusmock's (a name, a path and an
// interface, or --template). Stopped when destroyed.
class MockService {
 public:
  MockService(QDBusConnection bus, QString name) : bus_(std::move(bus)), name_(std::move(name)) {}
  ~MockService() {
    process_.terminate();
    process_.waitForFinished(5000);
  }

  bool start(const QStringList& arguments, bool system) {
    QStringList args{QStringLiteral("-m"), QStringLiteral("dbusmock")};
    if (system) args << QStringLiteral("--system");
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral("/usr/bin/python3"), args + arguments);
    if (!process_.waitForStarted()) return false;
    return QTest::qWaitFor([&] { return bus_.interface()->isServiceRegistered(name_).value(); }, 20000);
  }

  // Calls a method of the mock's own interface on the object at path.
  QDBusMessage mock(const QString& path, const QString& method, const QVariantList& arguments = {}) {
    QDBusMessage m = QDBusMessage::createMethodCall(name_, path, QStringLiteral("org.freedesktop.DBus.Mock"), method);
    m.setArguments(arguments);
    QDBusMessage reply = bus_.call(m, QDBus::Block, 20000);
    if (reply.type() == QDBusMessage::ErrorMessage) qFatal("mock %s failed: %s", qPrintable(method), qPrintable(reply.errorMessage()));
    return reply;
  }

  // The arguments of each call of the method made so far on the object at path.
  QList<QVariantList> calls(const QString& path, const QString& method) {
    const QDBusMessage reply = mock(path, QStringLiteral("GetMethodCalls"), {method});
    const QDBusArgument arg = reply.arguments().at(0).value<QDBusArgument>();
    QList<QVariantList> out;
    arg.beginArray();
    while (!arg.atEnd()) {
      quint64 time = 0;
      QVariantList args;
      arg.beginStructure();
      arg >> time >> args;
      arg.endStructure();
      for (QVariant& a : args)
        if (a.canConvert<QDBusVariant>()) a = a.value<QDBusVariant>().variant();
      out.append(args);
    }
    arg.endArray();
    return out;
  }

  QDBusConnection& bus() { return bus_; }

 private:
  QDBusConnection bus_;
  QString name_;
  QProcess process_;
};

}  // namespace kivo::shell::testing
