/*
 * Runs the core's key requests against the platform's keys. The three coroutines share one shape:
 * start the call, await its task and map the result, all inside one try block, so a throw at any
 * of these steps ends as a Failed answer.
 */
#include "app/engine/key_callbacks.hpp"

#include <utility>

#include "app/engine/record_mapping.hpp"

namespace kivo::ui {

namespace key_callbacks {
namespace {

QByteArray qbytes(const schema::Bytes& b) {
  // Copies the bytes; the explicit size keeps zero bytes inside a payload.
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

}  // namespace
}  // namespace key_callbacks

QCoro::Task<schema::DeviceKeyAnswer> _deviceKey(std::shared_ptr<PlatformKeys> keys, bool create) {
  try {
    auto call = keys->deviceKey(create);
    const DeviceKeyResult r = co_await call;
    co_return mapping::deviceKeyAnswer(r);
  } catch (...) {
    co_return schema::DeviceKeyAnswer{schema::DeviceKeyState::Failed, std::nullopt,
                                      currentExceptionTypeName().toStdString()};
  }
}

QCoro::Task<schema::SignAnswer> _sign(std::shared_ptr<PlatformKeys> keys, schema::SignRequest request) {
  try {
    QList<QByteArray> messages;
    messages.reserve(static_cast<qsizetype>(request.payloads.size()));
    for (const auto& p : request.payloads) messages.append(key_callbacks::qbytes(p));
    auto call = keys->sign(mapping::signPurposeAt(static_cast<std::size_t>(request.purpose)), std::move(messages));
    const SignResult r = co_await call;
    co_return mapping::signAnswer(r);
  } catch (...) {
    co_return schema::SignAnswer{schema::SignOutcome::Failed, {}, currentExceptionTypeName().toStdString()};
  }
}

// The callable is taken by value and so lives in this coroutine's frame: if it is a coroutine
// lambda, its captures sit in that closure and may still be read after the task suspends.
QCoro::Task<schema::SecretAnswer> _secret(std::function<QCoro::Task<SecretResult>()> call) {
  try {
    auto running = call();
    const SecretResult r = co_await running;
    co_return mapping::secretAnswer(r);
  } catch (...) {
    co_return schema::SecretAnswer{schema::SecretOutcome::Failed, std::nullopt, currentExceptionTypeName().toStdString()};
  }
}

}  // namespace kivo::ui
