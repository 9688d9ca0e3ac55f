#pragma once
// Finalizing received files: one finisher task per incoming transfer takes completed
// files from the pull state's channel in batches, checks each part file once more as a
// whole, flushes it, chooses a final name that collides with nothing, stores that name
// as `saving_as`, moves the part file there without ever replacing a file, stores it as
// `saved`, reports the path and tells the sender `delivered`.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "kivo-core/engine/errors.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/engine/receive/incoming.hpp"
#include "kivo-core/engine/receive/pull/sched.hpp"
#include "kivo-core/util/channel.hpp"

namespace kivo::engine::receive {

// Posted by the ending task so that a waiting finisher wakes and finds `closing` set.
inline constexpr std::uint32_t kFinisherStop = std::numeric_limits<std::uint32_t>::max();

// The finisher task: batch after batch until it finds the transfer closing. A batch's
// error clears `finishing` of its files and is left in the scheduler's `error` for the
// pull to end with.
boost::asio::awaitable<void> finisher(std::shared_ptr<Inner> engine, std::shared_ptr<IncomingTransfer> incoming,
                                      std::shared_ptr<Shared> shared, async::Receiver<std::uint32_t> files);

// One batch: file indexes ascending, without duplicates, each below the file count.
boost::asio::awaitable<TransferResult<void>> finalize(std::shared_ptr<Inner> engine,
                                                      std::shared_ptr<IncomingTransfer> incoming,
                                                      std::shared_ptr<Shared> shared,
                                                      std::vector<std::uint32_t> batch);

}  // namespace kivo::engine::receive
