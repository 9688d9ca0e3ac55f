/*
 * Keeps the state of a load: begin, then succeed or fail, each storing its state before it emits
 * changed, so that listeners read the new one.
 */
#include "app/engine/async_value.hpp"

namespace kivo::ui {

std::optional<EngineError> AsyncValue::engineError() const {
  if (!error_) return std::nullopt;
  try {
    // An exception_ptr shows its type only when rethrown.
    std::rethrow_exception(error_);
  } catch (const EngineError& e) {
    return e;
  } catch (...) {
  }
  return std::nullopt;
}

QString AsyncValue::errorMessage() const {
  if (!error_) return {};
  try {
    std::rethrow_exception(error_);
  } catch (const EngineError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
  }
  return {};
}

quint64 AsyncValue::begin() {
  loading_ = true;
  error_ = nullptr;
  // Results of earlier loads no longer pass isCurrent.
  ++load_;
  Q_EMIT changed();
  return load_;
}

void AsyncValue::succeed() {
  loading_ = false;
  error_ = nullptr;
  Q_EMIT changed();
}

void AsyncValue::fail(std::exception_ptr error) {
  loading_ = false;
  error_ = std::move(error);
  Q_EMIT changed();
}

}  // namespace kivo::ui
