#include "kivo-core/net/observe.hpp"

#include <algorithm>

namespace kivo::net {

namespace ip = boost::asio::ip;

std::string RelayState::debug() const {
  switch (kind) {
    case Kind::Disabled: return "Disabled";
    case Kind::Connecting: return "Connecting";
    case Kind::Connected: return "Connected";
    case Kind::Refused: return "Refused(" + text + ")";
  }
  return {};
}

namespace {

std::vector<ip::address> ips_of(const DialTarget& addr) {
  std::vector<ip::address> out;
  for (const auto& text : addr.direct_addrs) {
    auto ep = parse_socket_addr(text);
    if (ep && std::find(out.begin(), out.end(), ep->address()) == out.end()) out.push_back(ep->address());
  }
  return out;
}

}  // namespace

std::vector<ip::address> AddressLosses::local_ips(const DialTarget& addr) {
  auto ips = ips_of(addr);
  std::erase_if(ips, [](const ip::address& a) { return !is_interface_addr(a); });
  return ips;
}

boost::asio::awaitable<std::optional<bool>> AddressLosses::next() {
  const auto addr = co_await addrs_.next();
  std::optional<bool> out;
  if (!addr) co_return out;
  const auto now = ips_of(*addr);
  bool lost = false;
  for (const auto& old : remembered_) {
    if (std::find(now.begin(), now.end(), old) == now.end() && !is_interface_addr(old)) lost = true;
  }
  remembered_.clear();
  for (const auto& a : now) {
    if (is_interface_addr(a)) remembered_.push_back(a);
  }
  out = lost;
  co_return out;
}

}  // namespace kivo::net
