#pragma once
// NativeEngine: the only UI class that calls the core library. It implements
// EngineBackend over one engine handle of the C API (kivo_ffi.h): every asynchronous
// call opens a reply port, hands its encoded arguments to kivo_call_async and resumes on
// the UI thread when the answer arrives; only info (21), engine_version (52) and
// validate_username (56) run through kivo_call_sync.
//
// Failures (the guard): a KivoError answer becomes EngineError with the code of the same
// name, the message and the retry delay in seconds; a failure of the bridge (no buffer, an
// answer or event that does not decode, a value the UI does not know) becomes EngineError
// internal; anything else passes unchanged.
//
// Key callbacks. The four ports that start hands to the core (device_key, sign, wrap,
// unwrap) are served for the engine's life, from before the start's call so that the
// start can unwrap stored items through them. Each invocation is answered on the UI
// thread, which never waits for the core, through PlatformKeys; the answer is the bare
// record (DeviceKeyAnswer, SignAnswer, SecretAnswer). A callback never throws: any
// failure is the record's failed outcome with a detail.
//
// Lifetime: destroying the engine closes its key ports and releases its hold on the
// handle; calls in flight still answer, and their tasks touch nothing of the engine
// after they were started.

#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

#include "app/engine/core_library.hpp"
#include "app/engine/engine_backend.hpp"
#include "app/engine/platform_keys.hpp"

namespace kivo::ui {

class KeyService;

// The event sink's port of one subscription (events, id 14). Each message is one AppEvent,
// mapped and given to onEvent; one that does not decode or lacks the payload its kind
// needs goes to onError as EngineError internal, and the stream goes on; the message 0xf6
// ends the stream (the port closes). A callback may cancel or destroy the subscription.
class EventPort final : public Port {
 public:
  explicit EventPort(EngineListener listener);
  // The subscription failed (its events call did): onError unless cancelled, also after
  // the end (the core ends the stream of a subscription it refuses before it answers).
  void fail(const EngineError& e);
  // Closes the port; no callback runs afterwards.
  void cancel();

 protected:
  void receive(CoreBytes& message) override;

 private:
  std::shared_ptr<EngineListener> listener_;
  bool cancelled_ = false;
};

// The engine's configuration (the core's KivoConfig field for field; an empty relay URL
// or service domain is none; the metered prompt threshold is the core's default).
struct EngineConfig {
  QString serverUrl;
  QString relayUrl;
  QString serviceDomain;
  QString dataDir;  // absolute
  QString saveDir;  // absolute
  QString buildLabel = QStringLiteral("dev");
  bool buildFlag = false;

  bool operator==(const EngineConfig&) const = default;
};

class NativeEngine final : public EngineBackend {
 public:
  // Loads the library at `libraryPath` (absolute; once per process, with its content hash
  // checked and init_app run), then init_engine_platform_keys (54) with the configuration
  // and the four key callbacks answered through `keys`, then info (21). Throws EngineError.
  static QCoro::Task<std::shared_ptr<NativeEngine>> start(QString libraryPath, EngineConfig config,
                                                          std::shared_ptr<PlatformKeys> keys);
  ~NativeEngine() override;
  NativeEngine(const NativeEngine&) = delete;
  NativeEngine& operator=(const NativeEngine&) = delete;

  // The engine handle (an id of the library's handle table).
  std::uint64_t handle() const { return handle_; }
  // Whether the start found the core already running for the data directory.
  bool reattached() const { return reattached_; }

  QCoro::Task<EngineSnapshot> snapshot() override;
  std::unique_ptr<EngineSubscription> events(EngineListener listener) override;

  UsernameCheck validateUsername(QString name) override;
  QCoro::Task<Identity> registerUsername(QString username, DeviceDescriptor device) override;
  QCoro::Task<Identity> recoverUsername(QString username, DeviceDescriptor device) override;
  QCoro::Task<RecoveryProgress> recoveryStatus() override;
  QCoro::Task<RecoveryProgress> cancelRecovery() override;
  QCoro::Task<Identity> checkAccountStatus() override;
  // wipe_identity (49); when it succeeds, deleteDeviceKey. Only the wipe's failure fails
  // the call; the plug-in is not asked then.
  QCoro::Task<IdentityWipe> wipeIdentity() override;
  // The same, keeping why the device key could not be deleted.

  QCoro::Task<AddContactResult> addContact(QString username) override;
  QCoro::Task<void> removeContact(QString username) override;
  QCoro::Task<void> setMyDevice(QString username, bool myDevice) override;
  QCoro::Task<Invite> createInvite() override;
  QCoro::Task<void> cancelInvite(QString identifier) override;
  QCoro::Task<InvitePreview> previewInvite(QString codeOrLink) override;
  QCoro::Task<Contact> acceptInvite(QString codeOrLink) override;

  QCoro::Task<QString> send(QString peer, QStringList paths, QList<std::optional<QString>> names,
                            std::optional<QString> note, std::optional<QString> albumId) override;
  QCoro::Task<QString> sendAgain(QString transferId) override;
  QCoro::Task<void> accept(QString transferId) override;
  QCoro::Task<void> pause(QString transferId) override;
  QCoro::Task<void> resume(QString transferId) override;
  QCoro::Task<void> cancel(QString transferId) override;
  QCoro::Task<void> retry(QString transferId) override;
  QCoro::Task<void> pauseAll() override;
  QCoro::Task<void> resumeAll() override;
  QCoro::Task<quint32> deleteHistory(QStringList transferIds) override;
  QCoro::Task<TransferDetails> transferDetails(QString transferId) override;

  QCoro::Task<Album> createAlbum(QString name, QStringList members) override;
  QCoro::Task<Album> renameAlbum(QString albumId, QString name) override;
  QCoro::Task<Album> setAlbumMembers(QString albumId, QStringList members) override;
  QCoro::Task<Album> setAlbumPinned(QString albumId, bool pinned) override;
  QCoro::Task<void> leaveAlbum(QString albumId) override;

  QCoro::Task<GuestLink> guestStart() override;
  QCoro::Task<void> guestStop() override;
  QCoro::Task<GuestStatus> guestStatus() override;
  QCoro::Task<void> guestAllow(QString batchId) override;
  QCoro::Task<void> guestDecline(QString batchId) override;

  QCoro::Task<void> networkChanged() override;
  QCoro::Task<void> setMetered(bool metered) override;
  QCoro::Task<void> setCompression(bool compress) override;
  QCoro::Task<void> setPushToken(QString token) override;

 private:
  NativeEngine(CoreLibrary& lib, std::uint64_t handle, std::shared_ptr<PlatformKeys> keys,
               std::unique_ptr<KeyService> service);

  CoreLibrary& lib_;
  const std::uint64_t handle_;
  bool reattached_ = false;
  std::shared_ptr<PlatformKeys> keys_;
  std::unique_ptr<KeyService> service_;
  // The last subscription's events call until it is answered (each waits for the one
  // before): a snapshot waits for it, so that it is taken after the core switched to the
  // new stream.
  std::shared_ptr<QCoro::Task<void>> subscribing_;
};

}  // namespace kivo::ui
