/*
 * Turns a secret status and the exception in flight into readable names, and prints a secret
 * result without its bytes.
 */
#include "app/engine/platform_keys.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>

namespace kivo::ui {

namespace platform_keys {
namespace {

// The demangler allocates its result with malloc, so it is freed here; on failure the mangled name
// is returned.
QString demangled(const std::type_info& t) {
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  QString out = QString::fromLatin1(status == 0 && d ? d : t.name());
  std::free(d);
  return out;
}

}  // namespace
}  // namespace platform_keys

// secretAnswer looks these spellings up among the core's names and throws for one it lacks.
std::string_view statusName(SecretStatus s) {
  switch (s) {
    case SecretStatus::ok: return "ok";
    case SecretStatus::unavailable: return "unavailable";
    case SecretStatus::invalidated: return "invalidated";
    case SecretStatus::failed: return "failed";
  }
  return "failed";
}

QString currentExceptionTypeName() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  return t ? platform_keys::demangled(*t) : QStringLiteral("unknown exception");
}

QDebug operator<<(QDebug d, const SecretResult& r) {
  QDebugStateSaver saver(d);
  d.nospace() << "SecretResult(" << statusName(r.status).data() << ')';
  return d;
}

}  // namespace kivo::ui
