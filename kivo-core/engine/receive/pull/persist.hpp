#pragma once
// Making the progress of an incoming transfer durable, in write-ahead order: a window of
// fresh leaves is stored as reserved before any lane may ask for it, and the part files
// of changed files are flushed before the state that counts their leaves is written.
// Then the Progress and Compression (traffic) events and the peer's progress message, all
// built from the state just stored, never from leaves verified in memory only; and, for
// files that landed since, FileDone and `delivered` once their saved names are stored.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "kivo-core/engine/errors.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/engine/receive/incoming.hpp"
#include "kivo-core/engine/receive/pull/sched.hpp"

namespace kivo::engine::receive {

// Progress messages to the peer are at least this far apart unless forced.
inline constexpr std::chrono::milliseconds kProgressSpacing{500};

// One persist of the transfer; calls of one transfer run one after another (the durable
// lock). `force` only lifts the spacing of progress messages. A failed flush is Storage,
// a failed store write Store; the scheduler is then as before the call (the window back
// at the front of the fresh queue) but marked dirty.
boost::asio::awaitable<TransferResult<void>> persist(std::shared_ptr<Inner> engine,
                                                     std::shared_ptr<IncomingTransfer> incoming,
                                                     std::shared_ptr<Shared> shared, bool force);

// Bytes of the stored verified sets (a saved file counts its full size).
std::uint64_t done_bytes(const Shared& shared, const Durable& durable);

}  // namespace kivo::engine::receive
