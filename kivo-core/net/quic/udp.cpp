#include "kivo-core/net/quic/udp.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <boost/asio/ip/v6_only.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kivo::net::quic {
namespace {

constexpr int kSocketBuffer = 8 << 20;

// Large socket buffers absorb bursts; as root the FORCE variants pass the system limits.
void grow_buffer(int fd, int force_opt, int opt) {
  int size = kSocketBuffer;
  if (setsockopt(fd, SOL_SOCKET, force_opt, &size, sizeof(size)) == 0) return;
  setsockopt(fd, SOL_SOCKET, opt, &size, sizeof(size));
}

}  // namespace

RecvBatch::RecvBatch() : storage_(static_cast<std::size_t>(kMessages) * kBufSize) {}

void RecvBatch::prepare() {
  for (int i = 0; i < kMessages; ++i) {
    iov_[i].iov_base = storage_.data() + static_cast<std::size_t>(i) * kBufSize;
    iov_[i].iov_len = kBufSize;
    msghdr& h = msgs_[i].msg_hdr;
    h.msg_name = &names_[i];
    h.msg_namelen = sizeof(names_[i]);
    h.msg_iov = &iov_[i];
    h.msg_iovlen = 1;
    h.msg_control = control_[i].data();
    h.msg_controllen = control_[i].size();
    h.msg_flags = 0;
    msgs_[i].msg_len = 0;
  }
}

std::span<const std::uint8_t> RecvBatch::data(int i) const {
  return {storage_.data() + static_cast<std::size_t>(i) * kBufSize, msgs_[i].msg_len};
}

boost::asio::ip::udp::endpoint RecvBatch::from(int i) const {
  boost::asio::ip::udp::endpoint ep;
  const auto len = std::min<std::size_t>(msgs_[i].msg_hdr.msg_namelen, ep.capacity());
  std::memcpy(ep.data(), &names_[i], len);
  ep.resize(len);
  return ep;
}

std::expected<std::unique_ptr<UdpSocket>, UdpSocket::OpenError> UdpSocket::open(
    const boost::asio::any_io_executor& ex, const boost::asio::ip::udp::endpoint& at) {
  std::unique_ptr<UdpSocket> s(new UdpSocket(ex));
  boost::system::error_code ec;
  const auto text = [&](std::string_view what, bool no_family = false) {
    return std::unexpected(OpenError{NetError::bind(std::string(what) + " " + at.address().to_string() + ":" +
                                                    std::to_string(at.port()) + ": " + ec.message()),
                                     no_family});
  };
  s->sock_.open(at.protocol(), ec);
  if (ec) return text("cannot open a UDP socket for", true);
  if (at.address().is_v6()) {
    s->sock_.set_option(boost::asio::ip::v6_only(true), ec);
    ec.clear();
  }
  s->sock_.bind(at, ec);
  if (ec) return text("cannot bind UDP");
  s->sock_.non_blocking(true, ec);
  if (ec) return text("cannot configure UDP");
  s->local_ = s->sock_.local_endpoint(ec);
  if (ec) return text("cannot read the address of UDP");

  const int fd = s->sock_.native_handle();
  grow_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
  grow_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
  int seg = 0;
  socklen_t len = sizeof(seg);
  s->gso_ = getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, &len) == 0;
  int on = 1;
  s->gro_ = setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof(on)) == 0;
  return s;
}

int UdpSocket::receive(RecvBatch& b) {
  b.prepare();
  const int n = recvmmsg(sock_.native_handle(), b.msgs_.data(), RecvBatch::kMessages, MSG_DONTWAIT, nullptr);
  b.count_ = n > 0 ? n : 0;
  for (int i = 0; i < b.count_; ++i) {
    std::size_t seg = b.msgs_[i].msg_len;
    msghdr& h = b.msgs_[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
        int gro = 0;
        std::memcpy(&gro, CMSG_DATA(c), sizeof(gro));
        if (gro > 0) seg = static_cast<std::size_t>(gro);
      }
    }
    b.segments_[i] = seg == 0 ? 1 : seg;
  }
  return b.count_;
}

UdpSocket::Sent UdpSocket::send(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data,
                                std::size_t segment) {
  if (data.size() > segment && !gso_to(to)) return send_each(to, data, segment);
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  msghdr h{};
  h.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
  h.msg_namelen = static_cast<socklen_t>(to.size());
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  if (data.size() > segment) {
    h.msg_control = control;
    h.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg16 = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &seg16, sizeof(seg16));
  }
  for (;;) {
    if (sendmsg(sock_.native_handle(), &h, MSG_DONTWAIT) >= 0) return Sent::Ok;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::Blocked;
    if ((errno == EIO || errno == EINVAL) && h.msg_control != nullptr) {
      // The path's device cannot segment (no checksum offload: EIO) or takes smaller
      // packets (EINVAL): one datagram at a time on this path from now on.
      no_gso_.push_back(to);
      return send_each(to, data, segment);
    }
    return Sent::Dropped;
  }
}

bool UdpSocket::gso_to(const boost::asio::ip::udp::endpoint& to) const {
  return gso_ && std::find(no_gso_.begin(), no_gso_.end(), to) == no_gso_.end();
}

UdpSocket::Sent UdpSocket::send_each(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data,
                                     std::size_t segment) {
  constexpr std::size_t kMax = 64;
  std::array<mmsghdr, kMax> msgs{};
  std::array<iovec, kMax> iov{};
  std::size_t n = 0;
  for (std::size_t off = 0; off < data.size() && n < kMax; off += segment, ++n) {
    iov[n].iov_base = const_cast<std::uint8_t*>(data.data() + off);
    iov[n].iov_len = std::min(segment, data.size() - off);
    msgs[n].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    msgs[n].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
    msgs[n].msg_hdr.msg_iov = &iov[n];
    msgs[n].msg_hdr.msg_iovlen = 1;
  }
  std::size_t done = 0;
  while (done < n) {
    const int r = sendmmsg(sock_.native_handle(), msgs.data() + done, static_cast<unsigned>(n - done), MSG_DONTWAIT);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // A partly sent batch counts as sent: the rest is lost like any datagram and QUIC
    // recovers it. Only a batch of which nothing left is reported as blocked.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return done == 0 ? Sent::Blocked : Sent::Ok;
    return Sent::Dropped;
  }
  return Sent::Ok;
}

void UdpSocket::close() {
  boost::system::error_code ec;
  sock_.close(ec);
}

}  // namespace kivo::net::quic
