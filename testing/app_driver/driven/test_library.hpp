#pragma once
// The test build of the core library for a driven app that serves guest receive inside a
// test's network namespace, whose links are all virtual: with
// KIVO_DRIVER_PHYSICAL_INTERFACE=<name>, kivo-driven runs over libkivo_ffi_test.so instead
// of the shipped library, configured before the engine starts to count that interface as
// physical Ethernet (kivo_test_configure([null, null, false, false, name])).

#include <QString>

#include <expected>
#include <optional>

namespace kivo::driver {

// The configured test library's path; none when the variable is unset; why not when it is
// set and the library cannot be loaded or configured.
std::expected<std::optional<QString>, QString> testLibraryFromEnvironment();

}  // namespace kivo::driver
