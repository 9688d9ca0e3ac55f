#pragma once
// The key callbacks (_deviceKey, _sign, _secret): they answer the core through the
// PlatformKeys, turning its results into the core's answer records, and never throw: an
// exception becomes the failed outcome with the exception's type name as detail.
// Everything here runs on the UI thread.

#include <QCoroTask>

#include <functional>
#include <memory>

#include "app/engine/platform_keys.hpp"
#include "kivo_schema.hpp"

namespace kivo::ui {

// The key callbacks, in the core's order. The purpose of a sign request is registration for
// the core's first purpose, rotateKeys otherwise; its signatures are empty unless signed.
QCoro::Task<schema::DeviceKeyAnswer> _deviceKey(std::shared_ptr<PlatformKeys> keys, bool create);
QCoro::Task<schema::SignAnswer> _sign(std::shared_ptr<PlatformKeys> keys, schema::SignRequest request);
// Awaits the wrap or unwrap that `call` starts (with its keys held by the caller).
QCoro::Task<schema::SecretAnswer> _secret(std::function<QCoro::Task<SecretResult>()> call);

}  // namespace kivo::ui
