#pragma once
// Where engine tasks run: the runtime's workers, and its blocking pool.

#include <boost/asio/any_io_executor.hpp>

#include "kivo-core/util/runtime.hpp"

namespace kivo::engine {

struct Executors {
  boost::asio::any_io_executor work;
  boost::asio::any_io_executor blocking;
  static Executors of(async::Runtime& rt) { return {rt.executor(), rt.blocking_executor()}; }
};

}  // namespace kivo::engine
