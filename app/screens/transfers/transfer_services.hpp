#pragma once
// What the transfer screens act through, and how every call on a transfer runs.
//
// TransferServices is made once per engine scope by whoever hosts the screens: the scope
// (transfers, repository), the clock, the file actions, the drafts and the file picker,
// the chat opener, the waiting sends and the network kind. Toasts leave through its
// toast signal. It also shares the live figures of each transfer among all who watch
// them (LiveFigures): one object per transfer id while anything holds it, with at most
// one fetch in flight; a change of the transfer during a fetch asks again once that
// fetch has ended.
//
// runTransferCall awaits one call; an EngineError becomes a toast of its sentence only
// while the element that started the call is still shown; other exceptions pass on.
// TransferCalls is the busy flag and the actions of one screen or view.

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "app/boot/engine_scope.hpp"
#include "app/engine/models.hpp"
#include "app/l10n/app_localizations.hpp"
#include "app/platform/file_actions.hpp"
#include "app/platform/network_source.hpp"
#include "app/platform/platform_info.hpp"
#include "app/state/drafts.hpp"
#include "app/state/pending_sends.hpp"

namespace kivo::ui {

class TransferSelection;

using ToastSink = std::function<void(const QString&)>;

// Whether the element that started a call is still shown: it exists and, when it is an
// item, it is visible in a window.
bool isShown(const QPointer<QObject>& context);

QCoro::Task<void> runTransferCall(QPointer<QObject> context, std::function<QCoro::Task<void>()> call,
                                  ToastSink toast);

// The live figures of one transfer while someone watches them.
class LiveFigures : public QObject {
  Q_OBJECT

 public:
  LiveFigures(TransferSelection* transfer, std::shared_ptr<TransfersRepository> repository,
              QObject* parent = nullptr);

  // The latest figures; none before the first arrive (a failed fetch keeps the last).
  const std::optional<TransferDetails>& figures() const { return figures_; }
  // Fetches started, for the benchmark and the tests.
  int fetches() const { return fetches_; }
  bool fetching() const { return inFlight_; }

 Q_SIGNALS:
  void changed();

 private:
  void fetch();
  static QCoro::Task<void> run(QPointer<LiveFigures> self, std::shared_ptr<TransfersRepository> repository,
                               QString id);

  QString id_;
  std::shared_ptr<TransfersRepository> repository_;
  std::optional<TransferDetails> figures_;
  bool inFlight_ = false;
  bool again_ = false;
  int fetches_ = 0;
};

class TransferServices : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The host of the screens makes it.")
  Q_PROPERTY(kivo::ui::EngineScope* scope READ scope CONSTANT)
  // The file actions reveal a file in its folder (the desktop's; phones share instead).
  Q_PROPERTY(bool desktop READ desktop CONSTANT)
  Q_PROPERTY(bool onWifi READ onWifi NOTIFY networkKindChanged)

 public:
  struct Parts {
    EngineScope* scope = nullptr;  // outlives the services
    Clock clock = systemClockNow;
    std::shared_ptr<FileActions> fileActions{};
    bool desktop = true;
    Drafts* drafts = nullptr;  // outlives the services
    FilePicker picker{};
    // Opens the chat with a username.
    std::function<void(const QString&)> openChat{};
  };

  explicit TransferServices(Parts parts, QObject* parent = nullptr);
  ~TransferServices() override;

  EngineScope* scope() const { return parts_.scope; }
  bool desktop() const { return parts_.desktop; }
  QDateTime now() const { return parts_.clock(); }
  const std::shared_ptr<FileActions>& fileActions() const { return parts_.fileActions; }
  const AppLocalizations& table() const { return *table_; }
  const std::shared_ptr<TransfersRepository>& repository() const;
  std::optional<Transfer> transfer(const QString& id) const;

  // The waiting sends (none until the engine's first snapshot is in).
  void setPendingSends(PendingSends* pending);
  QList<PendingSend> pendingSends() const;
  PendingSends* pending() const { return pending_.data(); }
  // The drafts of every conversation (may be null).
  Drafts* drafts() const { return parts_.drafts; }

  NetworkKind networkKind() const { return networkKind_; }
  void setNetworkKind(NetworkKind kind);
  bool onWifi() const { return networkKind_ == NetworkKind::wifi; }

  void openChat(const QString& username) const;
  // The files picked in the picker, in order; none when it was cancelled or there is none.
  QCoro::Task<QList<PickedFile>> pickFiles();
  // Picks files and adds them to the person's draft; a cancelled pick adds nothing.
  QCoro::Task<void> pickFilesInto(QString peer);

  // The shared live figures of a transfer; each acquire needs a release.
  LiveFigures* acquireFigures(const QString& id);
  void releaseFigures(const QString& id);
  int figuresHeld() const { return static_cast<int>(figures_.size()); }

  void showToast(const QString& text) { Q_EMIT toast(text); }
  ToastSink toastSink();

 Q_SIGNALS:
  void toast(const QString& text);
  void networkKindChanged();
  void pendingSendsChanged();

 private:
  struct Held {
    LiveFigures* figures = nullptr;
    int count = 0;
  };

  Parts parts_;
  std::unique_ptr<AppLocalizations> table_;
  QPointer<PendingSends> pending_;
  QMetaObject::Connection pendingConnection_;
  NetworkKind networkKind_ = NetworkKind::unknown;
  std::map<QString, Held> figures_;
};

// The calls one screen or view makes on transfers, with its busy flag: every action is
// disabled while one of its calls runs. A failure shows as a toast while `context` (the
// view, by default the item the object belongs to) is shown.
class TransferCalls : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivo::ui::TransferServices* services READ services WRITE setServices NOTIFY servicesChanged)
  Q_PROPERTY(QObject* context READ context WRITE setContext NOTIFY contextChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

 public:
  explicit TransferCalls(QObject* parent = nullptr);

  TransferServices* services() const { return services_; }
  void setServices(TransferServices* services);
  QObject* context() const;
  void setContext(QObject* context);
  bool busy() const { return running_ > 0; }

  Q_INVOKABLE void pauseAll();
  Q_INVOKABLE void resumeAll();
  Q_INVOKABLE void accept(const QString& id);
  Q_INVOKABLE void pause(const QString& id);
  Q_INVOKABLE void resume(const QString& id);
  Q_INVOKABLE void cancel(const QString& id);
  Q_INVOKABLE void retry(const QString& id);
  Q_INVOKABLE void deleteHistory(const QString& id);
  // The saved file of the transfer (of fileIndex when it is one of its files; -1: none).
  // "Open" of a desktop entry or an executable reveals it in its folder instead.
  Q_INVOKABLE void open(const QString& id, int fileIndex);
  Q_INVOKABLE void reveal(const QString& id, int fileIndex);
  Q_INVOKABLE void share(const QString& id, int fileIndex);
  // Sends again from the recorded sources; without them (and with a peer) toasts that the
  // files must be picked again, opens the chat when asked, and picks into the draft.
  Q_INVOKABLE void sendAgainOrPick(const QString& id, bool openConversation);
  // Adds picked files to the person's draft (the desktop has no photo picker: files only).
  Q_INVOKABLE void attachInto(const QString& peer);

  // The same as tasks, for C++ callers and tests.
  QCoro::Task<void> run(std::function<QCoro::Task<void>()> call);
  QCoro::Task<void> sendAgainOrPickTask(QString id, bool openConversation);

 Q_SIGNALS:
  void servicesChanged();
  void contextChanged();
  void busyChanged();

 private:
  // Runs call detached; a failure that is not an engine error is written to the log.
  void start(const char* what, std::function<QCoro::Task<void>()> call);
  std::optional<QString> savedPath(const QString& id, int fileIndex) const;
  void setRunning(int running);

  QPointer<TransferServices> services_;
  QPointer<QObject> context_;
  bool contextSet_ = false;
  int running_ = 0;
};

}  // namespace kivo::ui
