#pragma once
// The hold routes of a local account server ("/v1/holds"), for tests of the link's hold
// client against real HTTP:
//
//   AccountServer server;
//   AccountModel accounts(server);       // session routes
//   HoldRoutes holds(server, my_device);  // the device every call is made as
//
// POST /v1/holds makes a hold (uploading) with a 22-character id; PUT of the header and
// of chunk i takes exactly header_len and the held length of segment i (else 400), and
// the record's uploaded set follows what is stored; POST .../complete needs the header
// and every chunk (409 "conflict" otherwise) and makes it ready; GET /v1/holds?role=
// lists the device's holds as sender or receiver in creation order; POST .../delivered
// keeps the receipt and makes it delivered; DELETE removes it (204). An unknown id is
// 404 "not_found"; a hold past its expiry (expire()) answers 410 "expired" to everything
// but GET and DELETE; a create beyond the quota is 403 "quota_exceeded". The objects
// live in server.holds(), so ranged GETs answer 206. Faults come from the server's
// scripts, which go first; the recorder keeps the requests as sent.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kivo-proto/api/holds.hpp"
#include "testing/account_server.hpp"

namespace kivo::testing {

class HoldRoutes {
 public:
  HoldRoutes(AccountServer& server, const DeviceKey& device);
  HoldRoutes(const HoldRoutes&) = delete;
  HoldRoutes& operator=(const HoldRoutes&) = delete;

  // Enters a hold as the server holds it (a hold addressed to the device, say).
  void add(api::HoldStatus status, std::uint32_t header_len);
  void expire(const HoldId& hold);
  // The most bytes (sum of sizes) the account may hold.
  void set_quota(std::uint64_t bytes);

  std::optional<api::HoldStatus> status_of(const HoldId& hold) const;
  std::optional<std::vector<std::uint8_t>> receipt_of(const HoldId& hold) const;
  std::vector<HoldId> holds() const;  // in creation order

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace kivo::testing
