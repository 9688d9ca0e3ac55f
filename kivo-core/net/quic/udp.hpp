#pragma once
// One UDP socket of the endpoint, tuned for bulk transfer: large buffers, segmentation
// offload on send (GSO) and coalesced receive (GRO) where the kernel has them, and
// batched receive. Used only on the endpoint's strand.

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "kivo-core/net/stream.hpp"

namespace kivo::net::quic {

// A batch of received datagrams; one per endpoint, reused for every socket.
class RecvBatch {
 public:
  static constexpr int kMessages = 32;
  static constexpr std::size_t kBufSize = 65536;
  RecvBatch();

  int count() const { return count_; }
  std::span<const std::uint8_t> data(int i) const;
  // The size of each datagram in a coalesced message (GRO); the whole message otherwise.
  std::size_t segment(int i) const { return segments_[i]; }
  boost::asio::ip::udp::endpoint from(int i) const;

 private:
  friend class UdpSocket;
  void prepare();
  std::vector<std::uint8_t> storage_;
  std::array<mmsghdr, kMessages> msgs_{};
  std::array<iovec, kMessages> iov_{};
  std::array<sockaddr_storage, kMessages> names_{};
  std::array<std::array<std::uint8_t, 64>, kMessages> control_{};
  std::array<std::size_t, kMessages> segments_{};
  int count_ = 0;
};

class UdpSocket {
 public:
  // Why a socket could not be had: Bind with the system's text, and whether the system
  // has no socket of the address's family at all (as a machine without IPv6).
  struct OpenError {
    NetError error;
    bool no_family = false;
  };
  // Binds and tunes a socket.
  static std::expected<std::unique_ptr<UdpSocket>, OpenError> open(const boost::asio::any_io_executor& ex,
                                                                   const boost::asio::ip::udp::endpoint& at);

  boost::asio::ip::udp::socket& asio() { return sock_; }
  const boost::asio::ip::udp::endpoint& local() const { return local_; }
  bool is_v6() const { return local_.address().is_v6(); }
  bool gso() const { return gso_; }
  // Whether batches to `to` go in one call (the device on the way segments them).
  bool gso_to(const boost::asio::ip::udp::endpoint& to) const;
  bool gro() const { return gro_; }

  // Fills the batch with what is waiting, without blocking; the number of messages.
  int receive(RecvBatch& batch);

  enum class Sent { Ok, Blocked, Dropped };
  // Sends datagrams of `segment` bytes each (the last may be shorter) in one call where
  // GSO allows; a path whose device refuses segmentation gets one datagram at a time
  // from then on. Blocked when the socket buffer is full: nothing of the batch was sent.
  Sent send(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data, std::size_t segment);

  void close();

 private:
  explicit UdpSocket(const boost::asio::any_io_executor& ex) : sock_(ex) {}
  Sent send_each(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data, std::size_t segment);

  boost::asio::ip::udp::socket sock_;
  boost::asio::ip::udp::endpoint local_;
  bool gso_ = false;
  bool gro_ = false;
  std::vector<boost::asio::ip::udp::endpoint> no_gso_;  // paths that refused segmentation
};

}  // namespace kivo::net::quic
