#pragma once
// The hold routes of a local account server ("/v1/holds"), for tests of the link's hold
// client against real HTTP:
//
//   AccountServer server;
//   AccountModel accounts(server);       // session routes
//   HoldRoutes holds(server, my_device);  // the device every call is made as
//   HoldRoutes holds(server, accounts);   // or: each call made as its session's device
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
//
// Made over the account model, the routes also push hold events on the account streams:
// hold_ready (the hold as it is now) to the receiver when a hold is completed,
// hold_delivered (with the receipt) to the sender when it is first reported delivered,
// and hold_expired to the sender when the test expires a hold.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kivo-proto/api/holds.hpp"
#include "testing/account_model.hpp"
#include "testing/account_server.hpp"

namespace kivo::testing {

class HoldRoutes {
 public:
  HoldRoutes(AccountServer& server, const DeviceKey& device);
  // Calls are made as the device of their session; events go out on the account streams.
  HoldRoutes(AccountServer& server, AccountModel& accounts);
  HoldRoutes(const HoldRoutes&) = delete;
  HoldRoutes& operator=(const HoldRoutes&) = delete;

  // Enters a hold as the server holds it (a hold addressed to the device, say).
  void add(api::HoldStatus status, std::uint32_t header_len);
  // Expires the hold (hold_expired to its sender over the account model).
  void expire(const HoldId& hold);
  // The most bytes (sum of sizes) the account may hold.
  void set_quota(std::uint64_t bytes);

  std::optional<api::HoldStatus> status_of(const HoldId& hold) const;
  std::optional<std::vector<std::uint8_t>> receipt_of(const HoldId& hold) const;
  std::vector<HoldId> holds() const;  // in creation order

  struct State;

 private:
  void install(AccountServer& server);
  std::shared_ptr<State> s_;
};

}  // namespace kivo::testing
