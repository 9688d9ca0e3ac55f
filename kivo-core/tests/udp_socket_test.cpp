// The endpoint's UDP socket when the kernel refuses to segment a batch (as a device
// without checksum offload does with EIO; here a socket without UDP checksums, EINVAL):
// the batch still arrives, a datagram at a time, and that path gets no segmented batch
// again while the others keep theirs.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kivo-core/net/quic/udp.hpp"

namespace kivo::net::quic {
namespace udp_socket_test {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::size_t kSegment = 1400;
constexpr std::size_t kCount = 3;

std::vector<std::uint8_t> batch() {
  std::vector<std::uint8_t> b(kSegment * kCount);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / kSegment);
  return b;
}

// The datagrams that reach `sock` within a second, each as its own vector.
std::vector<std::vector<std::uint8_t>> arrived(UdpSocket& sock, std::size_t want) {
  std::vector<std::vector<std::uint8_t>> out;
  RecvBatch rx;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (out.size() < want && std::chrono::steady_clock::now() < end) {
    const int n = sock.receive(rx);
    for (int m = 0; m < n; ++m) {
      const auto d = rx.data(m);
      for (std::size_t off = 0; off < d.size(); off += rx.segment(m)) {
        const auto one = d.subspan(off, std::min(rx.segment(m), d.size() - off));
        out.emplace_back(one.begin(), one.end());
      }
    }
    if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return out;
}

void expect_batch(const std::vector<std::vector<std::uint8_t>>& got) {
  const auto sent = batch();
  ASSERT_EQ(got.size(), kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(got[i], std::vector<std::uint8_t>(sent.begin() + static_cast<std::ptrdiff_t>(i * kSegment),
                                                sent.begin() + static_cast<std::ptrdiff_t>((i + 1) * kSegment)));
  }
}

std::unique_ptr<UdpSocket> open_at(asio::io_context& io, const char* addr) {
  auto s = UdpSocket::open(io.get_executor(), {asio::ip::make_address(addr), 0});
  return s ? std::move(*s) : nullptr;
}

TEST(UdpSocketTest, APathThatRefusesSegmentationGetsItsBatchesOneDatagramAtATime) {
  asio::io_context io;
  auto sender = open_at(io, "127.0.0.1");
  auto refusing = open_at(io, "127.0.0.1");
  auto other = open_at(io, "127.0.0.1");
  ASSERT_TRUE(sender && refusing && other);
  if (!sender->gso()) GTEST_SKIP() << "no segmentation offload on this kernel";
  const int fd = sender->asio().native_handle();
  const auto refuse = [&](int on) { ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof(on)), 0); };
  const auto b = batch();
  // Without UDP checksums the kernel refuses every segmented send (EINVAL).
  refuse(1);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("batch " + std::to_string(round));
    EXPECT_EQ(sender->send(refusing->local(), b, kSegment), UdpSocket::Sent::Ok);
    expect_batch(arrived(*refusing, kCount));
    EXPECT_FALSE(sender->gso_to(refusing->local()));
  }
  // Only that path was refused: another one still segments.
  refuse(0);
  EXPECT_TRUE(sender->gso_to(other->local()));
  EXPECT_EQ(sender->send(other->local(), b, kSegment), UdpSocket::Sent::Ok);
  expect_batch(arrived(*other, kCount));
  EXPECT_TRUE(sender->gso_to(other->local()));
}

}  // namespace udp_socket_test
}  // namespace kivo::net::quic
