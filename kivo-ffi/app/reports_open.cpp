#include "kivo-ffi/app/reports_open.hpp"

namespace kivo::app::reports {

std::shared_ptr<kivo::reports::ReportQueue> open(const std::filesystem::path& dir,
                                                 kivo::reports::CurrentLink current,
                                                 boost::asio::any_io_executor blocking,
                                                 std::shared_ptr<const WallClock> clock) {
  auto sink = std::make_shared<kivo::reports::LinkSink>(std::move(current));
  return kivo::reports::open(dir, std::move(sink), std::move(blocking), std::move(clock));
}

}  // namespace kivo::app::reports
