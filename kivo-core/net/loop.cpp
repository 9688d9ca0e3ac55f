#include "kivo-core/net/loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>

#include "kivo-core/util/log.hpp"

namespace kivo::net {

namespace {

// The text of an escaped exception; none for cancellation.
std::optional<std::string> failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == boost::asio::error::operation_aborted) return std::nullopt;
    return err.what();
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void spawn_loop(const boost::asio::any_io_executor& strand, std::string what, boost::asio::awaitable<void> loop,
                std::function<void()> failed) {
  auto done = [strand, what = std::move(what), failed = std::move(failed)](std::exception_ptr e) mutable {
    if (!e) return;
    const auto text = failure_text(e);
    if (!text) return;
    log::error("{} failed: {}", what, *text);
    if (failed) boost::asio::post(strand, std::move(failed));
  };
  boost::asio::co_spawn(strand, std::move(loop), std::move(done));
}

}  // namespace kivo::net
