/*
 * Turns one environment variable into a loaded, configured library: the name is checked, the
 * library opened, its configure function looked up and called with the name, and the path handed
 * back. Each step that fails returns its own error text.
 */
#include "test_library.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace kivo::driver {

std::expected<std::optional<QString>, QString> testLibraryFromEnvironment() {
  const QByteArray name = qgetenv("KIVO_DRIVER_PHYSICAL_INTERFACE");
  // A variable set to the empty string counts as unset, and this comes before the build check, so
  // a build without the test library still runs when nothing asks for it.
  if (name.isEmpty()) return std::optional<QString>{};
#ifndef KIVO_FFI_TEST_LIBRARY
  return std::unexpected(QStringLiteral("this build has no test library (KIVO_TESTS is off)"));
#else
  // An interface name is at most 15 bytes: one CBOR text head.
  if (name.size() > 15) return std::unexpected(QStringLiteral("not an interface name: ") + QString::fromLocal8Bit(name));
  const QString path = QStringLiteral(KIVO_FFI_TEST_LIBRARY);
  // Stays loaded: the app's own load of the same path finds it, configured.
  void* handle = ::dlopen(KIVO_FFI_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(QStringLiteral("cannot load ") + path + QStringLiteral(": ") + QString::fromLocal8Bit(::dlerror()));
  void* symbol = ::dlsym(handle, "kivo_test_configure");
  if (!symbol) return std::unexpected(path + QStringLiteral(" has no kivo_test_configure"));
  using Configure = bool (*)(const std::uint8_t*, std::int32_t);
  Configure configure = nullptr;
  static_assert(sizeof(symbol) == sizeof(configure));
  // The bytes are copied because C++ does not guarantee a cast from an object pointer to a
  // function pointer.
  std::memcpy(&configure, &symbol, sizeof(symbol));
  // [null, null, false, false, name]
  std::vector<std::uint8_t> args{0x85, 0xf6, 0xf6, 0xf4, 0xf4, std::uint8_t(0x60 + name.size())};
  // For kq0 the text head is 0x63 and the whole message 6 + 3 = 9 bytes.
  args.insert(args.end(), name.begin(), name.end());
  if (!configure(args.data(), static_cast<std::int32_t>(args.size())))
    return std::unexpected(path + QStringLiteral(" refused its test configuration"));
  return std::optional<QString>(path);
#endif
}

}  // namespace kivo::driver
