#pragma once
// Tells when the machine's interface addresses or links may have changed: on Linux a
// netlink socket subscribed to address and link messages (RTM_NEWADDR, RTM_DELADDR,
// RTM_NEWLINK, RTM_DELLINK). Each burst of messages calls the callback once, on the
// executor given; the callback reads the addresses again itself. Elsewhere nothing is
// watched (the network-change hint still covers it).

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace kivo::net {

class InterfaceWatch {
 public:
  // None when the system offers no such notification.
  static std::shared_ptr<InterfaceWatch> open(const boost::asio::any_io_executor& strand, std::function<void()> changed);
  virtual ~InterfaceWatch() = default;
  // Stops watching; the callback is not called after this returns (call on the strand).
  virtual void close() = 0;
};

}  // namespace kivo::net
