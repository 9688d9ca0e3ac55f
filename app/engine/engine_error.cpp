/*
 * Turns error codes into their enumerator names and back through Qt's meta-object data, and
 * builds, prints and hashes the EngineError that carries them.
 */
#include "app/engine/engine_error.hpp"

#include <QHash>

namespace kivo::ui {

QString codeName(EngineErrorCode code) {
  return QString::fromLatin1(QMetaEnum::fromType<EngineErrorCode>().valueToKey(static_cast<int>(code)));
}

std::optional<EngineErrorCode> codeNamed(std::string_view name) {
  const auto e = QMetaEnum::fromType<EngineErrorCode>();
  bool ok = false;
  // keyToValue needs a terminated C string, which a string_view does not promise.
  const std::string key(name);
  const int v = e.keyToValue(key.c_str(), &ok);
  if (!ok) return std::nullopt;
  return static_cast<EngineErrorCode>(v);
}

// what_ is declared last, so code_ and message_ are already set when toString() reads them.
EngineError::EngineError(EngineErrorCode code, QString message, std::optional<std::chrono::seconds> retryAfter)
    : code_(code), message_(std::move(message)), retryAfter_(retryAfter), what_(toString().toStdString()) {}

QString EngineError::toString() const {
  return QStringLiteral("EngineError(EngineErrorCode.%1: %2)").arg(codeName(code_), message_);
}

size_t qHash(const EngineError& e, size_t seed) {
  return qHashMulti(seed, static_cast<int>(e.code()), e.message(),
                    e.retryAfter() ? static_cast<qint64>(e.retryAfter()->count()) : qint64(-1));
}

}  // namespace kivo::ui
