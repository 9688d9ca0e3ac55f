// The Linux layer of local_candidates: getifaddrs for the names, flags, link types and
// IPv4 addresses; sysfs for what stands behind an interface; a netlink route dump for the
// default route.
//
// The link type comes from the interface's link-layer entry (its ARPHRD type, the value
// sysfs shows as "type"), since sysfs shows the interfaces of the namespace it was
// mounted in; sysfs is read only where its entry of the name has this interface's index.

#include "kivo-core/guest/candidates.hpp"

#if defined(__linux__)
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#endif

namespace kivo::guest {

#if defined(__linux__)
namespace {

namespace fs = std::filesystem;

// An interface while its entries are gathered. getifaddrs lists a name once per address, so the
// index and link type wait here beside the candidate until the whole list is read.
struct Listed {
  Candidate candidate;
  unsigned index = 0;
  std::optional<unsigned> hw_type;  // ARPHRD_*
};

std::optional<std::string> read_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// std::stoul throws when there are no digits or the value does not fit, and the catch turns both
// into none.
std::optional<unsigned> read_unsigned(const fs::path& p) {
  auto line = read_line(p);
  if (!line) return std::nullopt;
  try {
    std::size_t used = 0;
    const unsigned long v = std::stoul(*line, &used, 10);
    if (used == 0 || v > std::numeric_limits<unsigned>::max()) return std::nullopt;
    return static_cast<unsigned>(v);
  } catch (...) {
    return std::nullopt;
  }
}

std::uint8_t prefix_of(const sockaddr* mask) {
  if (!mask || mask->sa_family != AF_INET) return 0;
  in_addr a{};
  std::memcpy(&a, &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr, sizeof(a));
  return static_cast<std::uint8_t>(std::popcount(ntohl(a.s_addr)));
}

// The interface index of the default IPv4 route of the main table with the lowest
// metric; none when there is none or the dump fails.
std::optional<unsigned> default_route_index() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  // Closes the socket on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Limits each recv to two seconds. A kernel that stays silent then makes recv fail, and the
  // caller gets none instead of waiting forever.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  struct {
    nlmsghdr hdr;
    rtmsg msg;
  } req{};
  req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.hdr.nlmsg_type = RTM_GETROUTE;
  // A dump is answered with many messages, possibly over several datagrams, hence the outer loop
  // that receives until NLMSG_DONE.
  req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.hdr.nlmsg_seq = 1;
  req.msg.rtm_family = AF_INET;
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) return std::nullopt;

  std::optional<unsigned> best;
  std::uint32_t best_metric = std::numeric_limits<std::uint32_t>::max();
  alignas(nlmsghdr) std::array<std::uint8_t, 32768> buf{};
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return best;
    // Headers and attributes are copied out of the buffer, never cast in place.
    const auto* bytes = buf.data();
    for (std::size_t at = 0, left = static_cast<std::size_t>(n); left >= sizeof(nlmsghdr);) {
      nlmsghdr h;
      std::memcpy(&h, bytes + at, sizeof(h));
      // A length below the header's own size or beyond the bytes received ends this buffer;
      // otherwise the cursor could stand still or run past the data.
      if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > left) break;
      const std::size_t msg = at;
      const std::size_t msg_len = h.nlmsg_len;
      // Messages start at multiples of 4, so one of 45 bytes moves the cursor by 48. The min keeps
      // `left` from wrapping below zero when the last message comes without its padding.
      const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(h.nlmsg_len), left);
      at += step;
      left -= step;
      if (h.nlmsg_type == NLMSG_DONE) return best;
      if (h.nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h.nlmsg_type != RTM_NEWROUTE || msg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
      rtmsg rt;
      std::memcpy(&rt, bytes + msg + NLMSG_HDRLEN, sizeof(rt));
      // A destination length of 0 is what marks a default route; the unicast test leaves out kinds
      // such as blackhole and unreachable, which lead to no interface.
      if (rt.rtm_family != AF_INET || rt.rtm_dst_len != 0 || rt.rtm_type != RTN_UNICAST) continue;
      // The header's table field has only 8 bits. RTA_TABLE carries the full number and replaces
      // it when present.
      std::uint32_t table = rt.rtm_table;
      std::optional<unsigned> oif;
      // A route without RTA_PRIORITY keeps metric 0 and so wins over one with a higher metric.
      std::uint32_t metric = 0;
      for (std::size_t a = msg + NLMSG_LENGTH(NLMSG_ALIGN(sizeof(rtmsg))); a + sizeof(rtattr) <= msg + msg_len;) {
        rtattr attr;
        std::memcpy(&attr, bytes + a, sizeof(attr));
        if (attr.rta_len < sizeof(rtattr) || a + attr.rta_len > msg + msg_len) break;
        // The attribute length includes its 4-byte header: a length of 8 leaves 4 bytes of data,
        // enough for one 32-bit value.
        const std::size_t size = attr.rta_len - RTA_LENGTH(0);
        const auto* data = bytes + a + RTA_LENGTH(0);
        if (attr.rta_type == RTA_TABLE && size >= 4) {
          std::memcpy(&table, data, 4);
        } else if (attr.rta_type == RTA_OIF && size >= 4) {
          std::uint32_t i = 0;
          std::memcpy(&i, data, 4);
          oif = i;
        } else if (attr.rta_type == RTA_PRIORITY && size >= 4) {
          std::memcpy(&metric, data, 4);
        } else if (attr.rta_type == RTA_MULTIPATH && size >= sizeof(rtnexthop) && !oif) {
          rtnexthop nh;
          std::memcpy(&nh, data, sizeof(nh));
          oif = static_cast<unsigned>(nh.rtnh_ifindex);
        }
        a += RTA_ALIGN(attr.rta_len);
      }
      if (table != RT_TABLE_MAIN || !oif) continue;
      // Of equal metrics the first one listed stays: 600, 100, 100 selects the second route.
      // Testing `best` as well lets a first route with the largest possible metric be taken.
      if (!best || metric < best_metric) {
        best = *oif;
        best_metric = metric;
      }
    }
  }
}

// Wi-Fi interfaces usually report the Ethernet link type too, so only the sysfs entries tell them
// apart. Without sysfs of its own, an interface of that type counts as Ethernet.
InterfaceKind kind_of(const Listed& l, bool own_sysfs, const fs::path& sys) {
  std::optional<unsigned> type = l.hw_type;
  if (!type && own_sysfs) type = read_unsigned(sys / "type");
  if (!type || *type != ARPHRD_ETHER) return InterfaceKind::Other;
  if (own_sysfs) {
    std::error_code ec;
    if (fs::exists(sys / "wireless", ec) || fs::exists(sys / "phy80211", ec)) return InterfaceKind::Wireless80211;
  }
  return InterfaceKind::Ethernet;
}

}  // namespace

// Works in two passes: the first merges the getifaddrs entries by name, the second adds what sysfs
// and the route dump know. Only a failing getifaddrs is an error; a failed route dump just leaves
// every `default_route` false.
IoResult<std::vector<Candidate>> local_candidates() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(IoError::os(errno));
  std::vector<Listed> order;
  // Maps a name to its position in `order`, so the result keeps the order in which getifaddrs
  // first named the interfaces.
  std::map<std::string, std::size_t> at;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name) continue;
    const std::string name = i->ifa_name;
    auto [it, fresh] = at.try_emplace(name, order.size());
    if (fresh) {
      Listed l;
      l.candidate.name = name;
      // Gives 0 when the name is no longer known; a link-layer entry further down the list can
      // still supply the index.
      l.index = ::if_nametoindex(name.c_str());
      order.push_back(std::move(l));
    }
    Listed& l = order[it->second];
    const unsigned flags = i->ifa_flags;
    l.candidate.up = (flags & IFF_UP) && (flags & IFF_RUNNING);
    l.candidate.loopback = flags & IFF_LOOPBACK;
    l.candidate.point_to_point = flags & IFF_POINTOPOINT;
    // An entry may come without an address. Its name and flags are recorded by now, so the
    // interface is still listed.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      in_addr a{};
      std::memcpy(&a, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, sizeof(a));
      // address_v4 takes the number in host byte order, while the socket address holds it in
      // network order.
      l.candidate.ipv4.emplace_back(boost::asio::ip::address_v4(ntohl(a.s_addr)), prefix_of(i->ifa_netmask));
    } else if (i->ifa_addr->sa_family == AF_PACKET) {
      sockaddr_ll ll{};
      std::memcpy(&ll, i->ifa_addr, sizeof(ll));
      l.hw_type = ll.sll_hatype;
      if (ll.sll_ifindex > 0) l.index = static_cast<unsigned>(ll.sll_ifindex);
    }
  }
  ::freeifaddrs(list);

  const auto def = default_route_index();
  std::vector<Candidate> out;
  out.reserve(order.size());
  for (Listed& l : order) {
    const fs::path sys = fs::path("/sys/class/net") / l.candidate.name;
    // With index 3 here and 7 in sysfs, the entry belongs to another interface of the same name
    // and is ignored. Index 0 means unknown and never matches.
    const bool own_sysfs = l.index != 0 && read_unsigned(sys / "ifindex") == l.index;
    l.candidate.kind = kind_of(l, own_sysfs, sys);
    std::error_code ec;
    l.candidate.physical = own_sysfs && fs::exists(sys / "device", ec);
    l.candidate.default_route = def && l.index != 0 && *def == l.index;
    out.push_back(std::move(l.candidate));
  }
  return out;
}

#else

// On other platforms the list is empty, which is a success and not an error.
IoResult<std::vector<Candidate>> local_candidates() { return std::vector<Candidate>{}; }

#endif

}  // namespace kivo::guest
