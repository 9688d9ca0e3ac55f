#pragma once
// What a guest link tells the application object: the offer of a batch that waits for
// the user, and the end of a batch with its reason.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "kivo-core/engine/events.hpp"
#include "kivo-proto/guest/ids.hpp"

namespace kivo::guest {

// Why a batch was ended.
enum class EndReason : std::uint8_t {
  Expired = 0,         // the sweep: waiting or idle too long
  GuestCancelled = 1,  // the browser cancelled it
  Stopped = 2,         // the link was stopped or dropped
};

// A waiting batch as the user is shown it.
struct GuestOffer {
  GuestBatchId id;
  std::string label;
  boost::asio::ip::address address;
  std::vector<engine::FileSummary> files;
  std::uint64_t total = 0;
  bool operator==(const GuestOffer&) const = default;
};

// What a link tells the application object.
struct GuestNotice {
  struct Offer {
    GuestOffer offer;
    bool operator==(const Offer&) const = default;
  };
  struct Gone {
    GuestBatchId id;
    EndReason reason = EndReason::Stopped;
    bool operator==(const Gone&) const = default;
  };
  std::variant<Offer, Gone> value;
  bool operator==(const GuestNotice&) const = default;
};

}  // namespace kivo::guest
