#pragma once
// The held download worker: takes batches of wanted leaves from a receive's pull
// schedule, cuts them into pieces that each lie in one segment, fetches every piece as
// one ranged download of the sealed segment, opens each leaf under its file's leaf
// cipher and hands the plaintext to the schedule's tree check and part-file write on the
// blocking pool. Verified, failed and unfinished leaves go back to the schedule; every
// completed batch is added to the download's shared Sample, from which the receive task
// adapts the number of workers.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kivo-core/engine/errors.hpp"
#include "kivo-core/engine/hold/crypto/leaf_crypto.hpp"
#include "kivo-core/engine/hold/hold_service.hpp"
#include "kivo-core/engine/hold/hold_window.hpp"
#include "kivo-proto/bytes.hpp"
#include "kivo-proto/chunking.hpp"
#include "kivo-proto/peer/lane.hpp"

namespace kivo::hold {
class Runtime;
}

namespace kivo::engine {
class Inner;
namespace receive {
class Shared;
}
}  // namespace kivo::engine

namespace kivo::engine::hold_recv {

// One registered held copy: the leaf cipher of its content key (wiped with the last
// reference) and its hold on the server.
struct Source {
  Source(const hold::ContentKey& key, const HoldId& hold) : cipher(key), hold_id(hold) {}
  hold::LeafCipher cipher;
  HoldId hold_id;
};

// The sources of one held pull, by file index; read-only while the workers run.
using Sources = std::map<std::uint32_t, std::shared_ptr<const Source>>;

// What the workers measured since the receive task last took it.
struct SharedSample {
  std::mutex mutex;
  hold::Sample sample;
  // Takes the sample out, leaving zeros.
  hold::Sample take();
  void add(const hold::Sample& s);
};

// Leaves of one file that lie in one segment: segment = first / 16.
struct Piece {
  std::uint64_t segment = 0;
  std::uint32_t file = 0;
  std::uint64_t first = 0;
  std::uint64_t end = 0;  // exclusive
  bool operator==(const Piece&) const = default;
};

// The ranges cut at segment boundaries, in order.
std::vector<Piece> cut_pieces(const std::vector<peer::LeafRange>& ranges);

// The error a held download reports for a hold error.
TransferError from_hold(const HoldError& e);

// One worker: ends with its lane number once the schedule has nothing more for it (or
// the lane is no longer below the plan's lane count), or with its first error, its
// unfinished leaves back in the schedule.
boost::asio::awaitable<TransferResult<std::uint64_t>> worker(std::shared_ptr<Inner> engine,
                                                             std::shared_ptr<hold::Runtime> runtime,
                                                             std::shared_ptr<receive::Shared> shared,
                                                             std::shared_ptr<const Sources> sources,
                                                             std::shared_ptr<SharedSample> sample, std::uint64_t lane);

}  // namespace kivo::engine::hold_recv
