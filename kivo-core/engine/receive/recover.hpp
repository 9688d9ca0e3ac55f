#pragma once
// Making a receive's pull state agree with its part files after a crash: a part file
// missing or of the wrong size is repaired, leaves written but not yet counted are read
// back, and a file already moved to its final name is taken as saved. Relies on the
// write-ahead order of the persister and the finisher: a leaf is written only once a
// stored state names it reserved, a state counts a leaf only once its part file was
// flushed, and a final name is stored as `saving_as` before the part file moves to it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kivo-core/engine/errors.hpp"
#include "kivo-core/engine/inner.hpp"
#include "kivo-core/engine/receive/pull/sched.hpp"
#include "kivo-core/files/manifest.hpp"
#include "kivo-core/store/transfer_store.hpp"
#include "kivo-core/util/io_error.hpp"
#include "kivo-proto/chunking.hpp"

namespace kivo::engine::receive {

// Recovers one file from what is on disk. Blocking.
IoResult<Recovered> recover_file(store::TransferStore& store, const TransferId& id, std::uint32_t index,
                                 const std::filesystem::path& save_dir, const PullFile& file, IndexSet verified,
                                 IndexSet reserved, std::optional<std::string> saving_as);

// Recovers every file that is neither saved, failed nor being finished, in one blocking
// job, and folds the results into the scheduler. On failure the scheduler is unchanged.
boost::asio::awaitable<TransferResult<void>> recover_files(std::shared_ptr<Inner> engine,
                                                           std::shared_ptr<Shared> shared);

}  // namespace kivo::engine::receive
