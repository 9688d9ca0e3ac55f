/*
 * Wraps `current` in a LinkSink and forwards; the sink argument selects the core's overload, so
 * this never calls itself.
 */
#include "kivo-ffi/app/reports_open.hpp"

namespace kivo::reports {

std::shared_ptr<ReportQueue> open(const std::filesystem::path& dir, CurrentLink current,
                                  boost::asio::any_io_executor blocking, std::shared_ptr<const WallClock> clock) {
  auto sink = std::make_shared<LinkSink>(std::move(current));
  return open(dir, std::move(sink), std::move(blocking), std::move(clock));
}

}  // namespace kivo::reports
