#include "kivo-core/net/ifwatch.hpp"

#if defined(__linux__)
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "kivo-core/net/loop.hpp"
#endif

namespace kivo::net {

#if defined(__linux__)
namespace {

namespace asio = boost::asio;

class NetlinkWatch final : public InterfaceWatch, public std::enable_shared_from_this<NetlinkWatch> {
 public:
  NetlinkWatch(const asio::any_io_executor& strand, int fd, std::function<void()> changed)
      : fd_(strand, fd), changed_(std::move(changed)) {}

  // A loop that fails ends the watch; the endpoint goes on, told of changes only by the
  // network-change hint.
  void start() {
    std::weak_ptr<NetlinkWatch> weak = shared_from_this();
    spawn_loop(fd_.get_executor(), "the interface watch", loop(), [weak] {
      if (auto self = weak.lock()) self->close();
    });
  }

  void close() override {
    closed_ = true;
    boost::system::error_code ec;
    fd_.close(ec);
  }

 private:
  asio::awaitable<void> loop() {
    auto self = shared_from_this();
    alignas(nlmsghdr) std::array<std::uint8_t, 16384> buf{};
    while (!closed_) {
      auto [ec] = co_await fd_.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec || closed_) co_return;
      bool relevant = false;
      for (;;) {
        sockaddr_nl from{};
        socklen_t len = sizeof(from);
        const ssize_t n = ::recvfrom(fd_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
          // Messages were lost: the addresses are read again anyway.
          if (errno == ENOBUFS) relevant = true;
          if (errno == EINTR || errno == ENOBUFS) continue;
          break;
        }
        if (from.nl_pid != 0) continue;  // only the kernel speaks here
        // Each header starts NLMSG_ALIGN bytes after the one before, in an aligned buffer.
        std::size_t at = 0;
        for (auto left = static_cast<unsigned>(n); left >= sizeof(nlmsghdr);) {
          nlmsghdr hdr;
          std::memcpy(&hdr, buf.data() + at, sizeof(hdr));
          if (hdr.nlmsg_len < sizeof(nlmsghdr) || hdr.nlmsg_len > left) break;
          const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(hdr.nlmsg_len), left);
          at += step;
          left -= static_cast<unsigned>(step);
          switch (hdr.nlmsg_type) {
            case RTM_NEWADDR:
            case RTM_DELADDR:
            case RTM_NEWLINK:
            case RTM_DELLINK: relevant = true; break;
            default: break;
          }
        }
      }
      if (relevant && !closed_) changed_();
    }
  }

  asio::posix::stream_descriptor fd_;
  std::function<void()> changed_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<InterfaceWatch> InterfaceWatch::open(const boost::asio::any_io_executor& strand,
                                                     std::function<void()> changed) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return nullptr;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto w = std::make_shared<NetlinkWatch>(strand, fd, std::move(changed));
  w->start();
  return w;
}

#else

std::shared_ptr<InterfaceWatch> InterfaceWatch::open(const boost::asio::any_io_executor&, std::function<void()>) {
  return nullptr;
}

#endif

}  // namespace kivo::net
