/*
 * Turns each key operation into one round trip over its port, all four through the same coroutine,
 * invoke. It opens an invocation, posts the encoded argument under that invocation's id, suspends
 * until an answer is received and decodes it into the record the caller awaits. Guards local to
 * the coroutine close the invocation and zero the encoded bytes on each way out.
 */
#include "kivo-ffi/api/port_keys.hpp"

#include <string.h>

namespace kivo::ffi {

namespace {

// Closes the invocation however the wait ends.
struct Open {
  Invocations::Pending pending = invocations().open();
  Open() = default;
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;
  ~Open() { invocations().close(pending.id); }
};

// Zeroes a message that carried secret bytes before it is freed.
struct Wiped {
  Bytes bytes;
  explicit Wiped(Bytes b) : bytes(std::move(b)) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { wipe(); }
  void wipe() {
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
    bytes.clear();
  }
};

template <class A>
A failed(std::string detail) {
  A a{};
  if constexpr (std::is_same_v<A, app::DeviceKeyAnswer>) {
    a.state = app::DeviceKeyState::Failed;
  } else {
    // The outcome's enum type may differ between answer records, so it is taken from the field
    // itself.
    a.outcome = std::remove_cvref_t<decltype(a.outcome)>::Failed;
  }
  a.detail = std::move(detail);
  return a;
}

// One invocation on a port: the answer record, or failed.
template <class Answer, class Arg>
boost::asio::awaitable<Answer> invoke(Port port, const Arg& argument) {
  // Opened before the post: the message carries its id, and an answer may come as soon as the post
  // is made.
  Open open;
  Wiped message{wire::encode_invocation(open.pending.id, argument)};
  if (!post(port, message.bytes)) co_return failed<Answer>("the app's key port is closed");
  // Zeroed here, not at scope exit, or the coroutine frame would hold the encoded argument for the
  // whole wait.
  message.wipe();
  auto got = co_await open.pending.answer.recv();
  if (!got) co_return failed<Answer>("the key answer was lost");
  Wiped answer{std::move(*got)};
  auto decoded = wire::decode<Answer>(answer.bytes);
  if (!decoded) co_return failed<Answer>("a key answer that does not decode: " + decoded.error());
  co_return std::move(*decoded);
}

}  // namespace

boost::asio::awaitable<app::DeviceKeyAnswer> PortKeys::device_key(bool create) {
  auto a = co_await invoke<app::DeviceKeyAnswer>(device_key_, create);
  co_return a;
}

boost::asio::awaitable<app::SignAnswer> PortKeys::sign(app::SignRequest request) {
  auto a = co_await invoke<app::SignAnswer>(sign_, request);
  co_return a;
}

boost::asio::awaitable<app::SecretAnswer> PortKeys::unwrap(SecretBytes wrapped) {
  auto a = co_await invoke<app::SecretAnswer>(unwrap_, wrapped);
  co_return a;
}

boost::asio::awaitable<app::SecretAnswer> PortKeys::wrap(SecretBytes plain) {
  auto a = co_await invoke<app::SecretAnswer>(wrap_, plain);
  co_return a;
}

}  // namespace kivo::ffi
