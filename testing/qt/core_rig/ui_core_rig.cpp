/*
 * Runs real engines in the test process against its own account server and relay. CoreRig
 * configures the test library before any engine starts, then keeps each engine it started so that
 * its destructor can shut it down while the servers still stand. A Device joins an engine with its
 * keys and an EventLog; the log gathers events as the Qt event loop delivers them, and waits
 * search it from the beginning. Calls into the engine are tasks that wait() runs to their end.
 */
#include "testing/qt/core_rig/ui_core_rig.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTest>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <tuple>

#include "app/engine/core_library.hpp"
#include "app/engine/wire/codec.hpp"

namespace kivo::uitest {

namespace fs = std::filesystem;
using namespace kivo::ui;

namespace {

// The prefix by which unwrap() knows bytes that wrap() made.
constexpr std::array<std::uint8_t, 4> kWrapMagic = {'k', 'w', 'r', '1'};

// Copies the bytes, while span() below only views them: its result is good only as long as the
// array lives unchanged.
QByteArray qbytes(std::span<const std::uint8_t> b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

std::span<const std::uint8_t> span(const QByteArray& b) {
  return {reinterpret_cast<const std::uint8_t*>(b.constData()), static_cast<std::size_t>(b.size())};
}

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// ---- software keys ----

SoftwareKeys::SoftwareKeys()
    : signer_(std::make_shared<SoftwareDeviceSigner>(SoftwareDeviceSigner::generate().value())),
      home_(QThread::currentThread()) {}

void SoftwareKeys::count(Op op) {
  ++calls_[op];
  if (QThread::currentThread() != home_) ++offThread_;
}

// The key pair is made in the constructor, so the create flag changes nothing and the key is ready
// from the first call.
QCoro::Task<ui::DeviceKeyResult> SoftwareKeys::deviceKey(bool) {
  count(DeviceKey);
  const auto k = signer_->device_key();
  co_return ui::DeviceKeyResult{ui::DeviceKeyStatus::ready, qbytes(k.bytes), std::nullopt};
}

QCoro::Task<ui::SignResult> SoftwareKeys::sign(ui::SignPurpose, QList<QByteArray> messages) {
  count(Sign);
  // The exchange clears the flag before throwing, so just one call fails. That call has already
  // been counted.
  if (std::exchange(failSign_, false)) throw std::logic_error("the test's keys refuse to sign");
  QList<QByteArray> signatures;
  for (const auto& m : messages) {
    auto sig = signer_->sign_now(span(m));
    // One failed message fails the whole request, and signatures made so far are dropped.
    if (!sig) co_return ui::SignResult{ui::SignStatus::failed, std::nullopt, QStringLiteral("signing failed")};
    signatures.append(qbytes(sig->bytes()));
  }
  co_return ui::SignResult{ui::SignStatus::signed_, signatures, std::nullopt};
}

QCoro::Task<ui::SecretResult> SoftwareKeys::wrap(QByteArray data) {
  count(Wrap);
  QByteArray out(reinterpret_cast<const char*>(kWrapMagic.data()), kWrapMagic.size());
  // XOR with a fixed byte undoes itself: 'a' (0x61) becomes 0x3d here, and unwrap() turns 0x3d
  // back into 0x61. The output is four bytes longer than the input.
  for (char c : data) out.append(static_cast<char>(c ^ 0x5c));
  co_return ui::SecretResult{ui::SecretStatus::ok, out, std::nullopt};
}

QCoro::Task<ui::SecretResult> SoftwareKeys::unwrap(QByteArray data) {
  count(Unwrap);
  const QByteArray magic(reinterpret_cast<const char*>(kWrapMagic.data()), kWrapMagic.size());
  // Empty input fails here, but the bare prefix is accepted and unwraps to an empty array.
  if (!data.startsWith(magic)) co_return ui::SecretResult{ui::SecretStatus::failed, std::nullopt, QStringLiteral("not wrapped here")};
  QByteArray out;
  for (char c : data.mid(magic.size())) out.append(static_cast<char>(c ^ 0x5c));
  co_return ui::SecretResult{ui::SecretStatus::ok, out, std::nullopt};
}

QCoro::Task<ui::DeviceKeyDeletion> SoftwareKeys::deleteDeviceKey() {
  count(DeleteDeviceKey);
  switch (deletion_) {
    case Deletion::deleted: co_return ui::DeviceKeyDeletion{true, std::nullopt};
    case Deletion::kept: co_return ui::DeviceKeyDeletion{false, std::nullopt};
    case Deletion::throws: throw std::runtime_error(detail_.toStdString());
  }
  // Reached only if the scripted value is none of the enumerators.
  co_return ui::DeviceKeyDeletion{};
}

void SoftwareKeys::setDeletion(Deletion d, QString detail) {
  deletion_ = d;
  detail_ = std::move(detail);
}

// ---- events ----

void EventLog::subscribe(EngineBackend& engine) {
  // The callbacks hold this log's address, so it must stay where it is while subscribed; its
  // copying is deleted for that to hold.
  sub_ = engine.events(EngineListener{
      [this](const EngineEvent& e) { events.append(e); },
      [this](const EngineError& e) { errors.append(e); },
  });
}

bool EventLog::waitFor(const std::function<bool(const EngineEvent&)>& cond, int timeoutMs) {
  // Kept across polls so that each event is tested once. With three events logged and none
  // matching, the next poll starts at index 3. The list must not be cleared during a wait.
  qsizetype seen = 0;
  auto found = [&] {
    for (; seen < events.size(); ++seen) {
      if (cond(events[seen])) return true;
    }
    return false;
  };
  return QTest::qWaitFor(found, timeoutMs);
}

// ---- the rig ----

CoreRig::CoreRig() {
  // The server and relay are members and so already exist here, with the certificates that
  // configure() passes on.
  if (!configure(false)) throw std::runtime_error("the test library has no kivo_test_configure");
}

CoreRig::~CoreRig() {
  // Subscriptions go first, so that the logs do not take in what the shutdown causes.
  for (auto& d : devices) d->events.cancel();
  // Each App stops before the servers go; then the handles are let go.
  for (const auto& e : started_) callRaw(KIVO_FN_SHUTDOWN, *e);
  // Devices and the started list both share ownership of the engines, so both must be emptied to
  // let them go.
  devices.clear();
  started_.clear();
}

QString CoreRig::libraryPath() { return QStringLiteral(KIVO_FFI_TEST_LIBRARY); }

bool CoreRig::configure(bool panicNext) {
  CoreLibrary& lib = CoreLibrary::load(libraryPath());
  using Configure = bool (*)(const std::uint8_t*, std::int32_t);
  void* s = lib.symbol("kivo_test_configure");
  if (!s) return false;
  Configure f = nullptr;
  // Copies the symbol's address into a function pointer, as C++ does not promise a direct cast
  // between the two kinds of pointer.
  std::memcpy(&f, &s, sizeof(s));
  // The tuple's order and types are the wire format the library decodes. The whole configuration
  // is sent each time, even when only the panic flag is new.
  const auto args = wire::encode_args(std::tuple<std::optional<schema::Bytes>, std::optional<std::string>, bool, bool>(
      server.ca_der(), relay.certificate_pem(), true, panicNext));
  return f(args.data(), static_cast<std::int32_t>(args.size()));
}

void CoreRig::panicNext() {
  if (!configure(true)) throw std::runtime_error("the test library has no kivo_test_configure");
}

EngineConfig CoreRig::config(const QString& name) const {
  EngineConfig c;
  c.serverUrl = q(server.https_url());
  const std::string relayUrl = relay.url();
  c.relayUrl = QStringLiteral("https://") + q(relayUrl.substr(std::strlen("wss://")));
  c.dataDir = q((tmp / name.toStdString() / "data").string());
  c.saveDir = q((tmp / name.toStdString() / "save").string());
  c.buildLabel = QStringLiteral("test");
  return c;
}

std::shared_ptr<NativeEngine> CoreRig::start(const EngineConfig& config, std::shared_ptr<SoftwareKeys> keys) {
  auto engine = wait(NativeEngine::start(libraryPath(), config, std::move(keys)));
  // Reached only when the start succeeded. An engine whose device later fails to register is in
  // the list too, and is still shut down.
  started_.push_back(engine);
  return engine;
}

CoreRig::Device& CoreRig::device(const QString& name) {
  auto d = std::make_unique<Device>();
  d->name = name;
  d->config = config(name);
  d->keys = std::make_shared<SoftwareKeys>();
  d->engine = start(d->config, d->keys);
  // Subscribing before registering lets the log catch events that the registration causes.
  d->events.subscribe(*d->engine);
  DeviceDescriptor device;
  device.platform = QStringLiteral("linux");
  const Identity id = wait(d->engine->registerUsername(name, device));
  if (id.kind != IdentityKind::registered) throw std::runtime_error("not registered: " + name.toStdString());
  devices.push_back(std::move(d));
  // The reference stays valid as more devices are added, since the vector moves only the owning
  // pointers.
  return *devices.back();
}

bool CoreRig::befriend(Device& a, Device& b) {
  (void)wait(a.engine->addContact(b.name));
  // Only the second add can report a connection, because the first is made before the other side
  // has added anyone. Its result is ignored.
  const AddContactResult back = wait(b.engine->addContact(a.name));
  if (!back.connected) return false;
  // Each side is waited for in turn, up to 30 seconds each. An online event logged earlier counts
  // as well.
  for (auto [me, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    const QString name = other->name;
    const bool online = me->events.waitFor(
        [&](const EngineEvent& e) {
          const auto* c = std::get_if<ContactsChanged>(&e.kind);
          if (!c) return false;
          const auto contact = c->contacts.byUsername(name);
          return contact && contact->online;
        },
        30000);
    if (!online) return false;
  }
  return true;
}

// The name may contain subfolders, which are created. A file of the same name is overwritten.
QString CoreRig::file(const QString& name, const std::vector<std::uint8_t>& bytes) const {
  const fs::path p = tmp / "files" / name.toStdString();
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return q(p.string());
}

bool CoreRig::callRaw(int id, const NativeEngine& engine) {
  CoreLibrary& lib = CoreLibrary::load(libraryPath());
  auto run = [](CoreLibrary& l, int fn, std::uint64_t handle) -> QCoro::Task<bool> {
    // The port lives in the coroutine's frame, so it is still there when the answer arrives.
    ReplyPort reply;
    l.callAsync(fn, reply.id(), wire::encode_args(std::tuple<schema::Handle>(schema::Handle{handle})));
    const CoreBytes answer = co_await reply;
    // 0x82 opens an array of two and 0x00 is its first element, hence [0, ...]. The size is tested
    // first, so a shorter answer gives false.
    co_return answer.size() >= 2 && answer[0] == 0x82 && answer[1] == 0x00;
  };
  return wait(run(lib, id, engine.handle()));
}

}  // namespace kivo::uitest
