#pragma once
// The settings a guest link is started with, and the private local network it serves.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>

#include "kivo-core/files/part.hpp"
#include "kivo-core/guest/error.hpp"
#include "kivo-core/util/io_error.hpp"

namespace kivo::guest {

// An IPv4 address in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16 with a prefix length of
// 1 to 32: the network a link serves. Only `make` builds one.
class GuestInterface {
 public:
  using Address = boost::asio::ip::address_v4;

  // InvalidInterface for any other address (169.254.x.x and public ones included) or
  // prefix length.
  static std::expected<GuestInterface, GuestError> make(Address ip, std::uint8_t prefix);

  Address ip() const { return ip_; }
  std::uint8_t prefix() const { return prefix_; }
  // Whether the first `prefix` bits of the address equal those of the interface's.
  bool contains(Address peer) const;

  bool operator==(const GuestInterface&) const = default;
  std::string debug() const;  // "192.168.1.20/24"

 private:
  GuestInterface(Address ip, std::uint8_t prefix) : ip_(ip), prefix_(prefix) {}

  Address ip_;
  std::uint8_t prefix_ = 0;
};

// Free bytes of the volume that holds a path.
using SpaceFn = std::function<IoResult<std::uint64_t>(const std::filesystem::path&)>;

// Built from what has no usable default; the rest holds a link's usual values.
struct GuestConfig {
  GuestConfig(std::string owner_, std::filesystem::path save_dir_, GuestInterface interface_)
      : owner(std::move(owner_)), save_dir(std::move(save_dir_)), interface(interface_) {}

  std::string owner;               // the receiving user, shown to the browser
  std::filesystem::path save_dir;  // where received files land
  // New batches are taken while the time since the start is below it.
  std::chrono::milliseconds window = std::chrono::seconds(900);
  // A batch waiting longer than this for the user's answer is ended.
  std::chrono::milliseconds waiting_limit = std::chrono::seconds(300);
  // An allowed batch without progress this long is ended.
  std::chrono::milliseconds stall_limit = std::chrono::seconds(1800);
  // An allowed, unfinished batch whose page has been silent this long shows as paused.
  std::chrono::milliseconds quiet_after = std::chrono::seconds(10);
  // After the window, with no batch active, the link stays this long after the last finish.
  std::chrono::milliseconds linger = std::chrono::seconds(15);
  std::chrono::milliseconds sweep_period = std::chrono::seconds(1);
  // Once the link has ended, its listener stays this long answering every request with
  // the ended answer, so an open page learns of the end; then it closes.
  std::chrono::milliseconds ended_grace = std::chrono::seconds(8);
  SpaceFn space = kivo::files::available_space;
  std::uint64_t max_file_bytes = std::uint64_t{2} << 30;
  std::uint64_t max_link_bytes = std::uint64_t{5} << 30;
  std::uint32_t max_files = 100;
  bool quarantine = true;  // saved files get the quarantine mark
  GuestInterface interface;
  std::uint8_t chunk_log2 = 22;  // clamped to 16..24 when the link starts
};

}  // namespace kivo::guest
