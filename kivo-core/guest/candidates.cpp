#include "kivo-core/guest/candidates.hpp"

#include <algorithm>

namespace kivo::guest {

namespace {

bool wired_or_wifi(InterfaceKind k) {
  switch (k) {
    case InterfaceKind::Ethernet:
    case InterfaceKind::FastEthernetT:
    case InterfaceKind::FastEthernetFx:
    case InterfaceKind::Wireless80211:
    case InterfaceKind::GigabitEthernet: return true;
    case InterfaceKind::Other: return false;
  }
  return false;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool excluded_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return std::any_of(std::begin(kExcludedPrefixes), std::end(kExcludedPrefixes),
                     [&](std::string_view p) { return lower.starts_with(p); });
}

bool kept(const Candidate& c) {
  return c.up && !c.loopback && !c.point_to_point && c.physical && wired_or_wifi(c.kind) && !excluded_name(c.name);
}

}  // namespace

std::vector<GuestInterface> usable(std::span<const Candidate> candidates) {
  struct Pair {
    const Candidate* candidate;
    GuestInterface interface;
  };
  std::vector<Pair> pairs;
  for (const Candidate& c : candidates) {
    if (!kept(c)) continue;
    for (const auto& [ip, prefix] : c.ipv4) {
      if (auto i = GuestInterface::make(ip, prefix)) {
        pairs.push_back(Pair{&c, *i});
        break;
      }
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    if (a.candidate->default_route != b.candidate->default_route) return a.candidate->default_route;
    return a.candidate->name < b.candidate->name;
  });
  std::vector<GuestInterface> out;
  out.reserve(pairs.size());
  for (const Pair& p : pairs) out.push_back(p.interface);
  return out;
}

std::optional<GuestInterface> choose(std::span<const Candidate> candidates) {
  auto all = usable(candidates);
  if (all.empty()) return std::nullopt;
  return all.front();
}

bool still_usable(std::span<const Candidate> candidates, boost::asio::ip::address_v4 address) {
  const auto all = usable(candidates);
  return std::any_of(all.begin(), all.end(), [&](const GuestInterface& i) { return i.ip() == address; });
}

}  // namespace kivo::guest
