#include "kivo-core/engine/receive/reserve.hpp"

#include <system_error>
#include <vector>

#include "kivo-core/files/part.hpp"
#include "kivo-core/names/names.hpp"
#include "kivo-core/util/private_file.hpp"

namespace kivo::engine::receive {

void remove_parts(const std::filesystem::path& dir, std::span<const std::string> names) {
  for (const auto& n : names) {
    std::error_code ec;
    std::filesystem::remove(files::part_path(dir, n), ec);
  }
  (void)sync_dir(dir);
}

TransferResult<store::IncomingRecord> reserve_names(store::TransferStore& store, const TransferId& id,
                                                    store::IncomingRecord record, bool paused) {
  return detail::reserve_names_with(store, id, std::move(record), paused, files::create_part);
}

namespace detail {

TransferResult<store::IncomingRecord> reserve_names_with(store::TransferStore& store, const TransferId& id,
                                                         store::IncomingRecord record, bool paused,
                                                         const CreatePart& create) {
  const auto& dir = record.save_dir;
  const auto& offered = record.offer.files;
  names::TakenNames taken;  // found occupied by a part file in an earlier attempt
  std::vector<std::string> chosen_names;
  for (int attempt = 1;; ++attempt) {
    names::TakenNames chosen = taken;
    chosen_names.clear();
    for (const auto& f : offered) {
      auto name = names::unique_name(dir, names::sanitize(f.name), chosen);
      chosen.insert(names::lowercase(name));
      chosen_names.push_back(std::move(name));
    }

    bool collided = false;
    for (std::size_t i = 0; i < offered.size(); ++i) {
      auto made = create(dir, chosen_names[i], offered[i].size);
      if (made) continue;
      remove_parts(dir, std::span(chosen_names).first(i));
      if (made.error().kind != IoKind::AlreadyExists) return std::unexpected(TransferError::storage(made.error()));
      taken.insert(names::lowercase(chosen_names[i]));
      collided = true;
      break;
    }
    if (!collided) break;
    if (attempt == kReserveAttempts) {
      return std::unexpected(TransferError::storage(IoError::make(IoKind::AlreadyExists, std::string(kNoFreeName))));
    }
  }

  // From here on every failure takes the part files away again.
  auto undo = [&] { remove_parts(dir, chosen_names); };
  if (auto synced = sync_dir(dir); !synced) {
    undo();
    return std::unexpected(TransferError::storage(synced.error()));
  }
  record.names = chosen_names;
  if (auto saved = store.save_incoming(id, record); !saved) {
    undo();
    return std::unexpected(TransferError::from_store(saved.error()));
  }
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
