/*
 * Turns an accepted offer into part files on disk plus a stored record and state. The public
 * function only supplies `files::create_part`; the variant in `detail` does the work with whatever
 * creator it is given. Part files come first, then the record, then the state.
 */
#include "kivo-core/engine/receive/reserve.hpp"

#include <vector>

namespace kivo::engine::receive {

TransferResult<store::IncomingRecord> reserve_names(store::TransferStore& store, const TransferId& id,
                                                    store::IncomingRecord record, bool paused) {
  return detail::reserve_names_with(store, id, std::move(record), paused, files::create_part);
}

namespace detail {

TransferResult<store::IncomingRecord> reserve_names_with(store::TransferStore& store, const TransferId& id,
                                                         store::IncomingRecord record, bool paused,
                                                         const files::CreatePart& create) {
  // `dir` and `offered` refer into `record`, so it must stay in place while `undo` may still run.
  const auto& dir = record.save_dir;
  const auto& offered = record.offer.files;
  std::vector<files::Arrival> arrivals;
  arrivals.reserve(offered.size());
  for (const auto& f : offered) arrivals.push_back({f.name, f.size});
  auto reserved = files::reserve_parts(dir, arrivals, create);
  if (!reserved) return std::unexpected(TransferError::storage(reserved.error()));

  // From here on every failure takes the part files away again.
  auto undo = [&] { files::remove_parts(dir, *reserved); };
  record.names = *reserved;
  if (auto saved = store.save_incoming(id, record); !saved) {
    undo();
    return std::unexpected(TransferError::from_store(saved.error()));
  }
  // Sized to the offer, because `Task::reload` drops a stored state whose file count differs.
  auto fresh = store::IncomingState::make(offered.size());
  fresh.paused = paused;
  if (auto saved = store.save_incoming_state(id, fresh); !saved) {
    undo();
    return std::unexpected(TransferError::from_store(saved.error()));
  }
  return record;
}

}  // namespace detail

}  // namespace kivo::engine::receive
