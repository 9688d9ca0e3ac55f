#pragma once
// Contacts for the directory's tests: a few devices made once per test binary, the
// server's records of them and pins made from them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-core/link/directory.hpp"
#include "testing/test_device.hpp"

namespace kivo::link::test {

using kivo::testing::TestDevice;

// Devices with certificates of generation 1 over the transport keys of test_seed(10 + i).
inline const TestDevice& device(int i) {
  static const std::vector<TestDevice> devices = [] {
    std::vector<TestDevice> d;
    for (int n = 0; n < 4; ++n) d.push_back(TestDevice::make(static_cast<std::uint8_t>(10 + n)));
    return d;
  }();
  return devices.at(static_cast<std::size_t>(i));
}
inline const TestDevice& dev_a() { return device(0); }
inline const TestDevice& dev_b() { return device(1); }
inline const TestDevice& dev_c() { return device(2); }
inline const TestDevice& dev_x() { return device(3); }

inline Username name(std::string_view text) { return *Username::parse(text); }

// The server's record of a contact: the device's own certificate unless one is given.
inline api::Contact record(std::string_view username, const TestDevice& d, std::int64_t since = 100) {
  return {name(username), d.device_key(), d.cert(), since};
}
inline api::Contact record(std::string_view username, const TestDevice& d, DeviceCert cert,
                           std::int64_t since = 100) {
  return {name(username), d.device_key(), std::move(cert), since};
}

// A pin of the device's own certificate.
inline StoredContact pin(std::string_view username, const TestDevice& d, bool connected = true) {
  StoredContact c;
  c.username = name(username);
  c.device_key = d.device_key();
  c.cert = d.cert();
  c.since = 50;
  c.connected = connected;
  return c;
}

inline api::PeerAddr addr_of(const TestDevice& d, std::size_t direct = 1) {
  api::PeerAddr a;
  a.transport_key = d.transport_key();
  for (std::size_t i = 0; i < direct; ++i) a.direct_addrs.push_back("192.0.2.1:" + std::to_string(4000 + i));
  return a;
}

}  // namespace kivo::link::test
