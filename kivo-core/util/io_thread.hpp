#pragma once
// One thread running an io_context of its own (concurrency hint 1), for work whose many
// small asynchronous steps would otherwise hop between the runtime's worker threads.
//
// The thread runs until stop() or the destructor: the context stops and the thread is
// joined (a stop on the thread itself detaches it instead: the thread ends once its handler
// returns). What was still queued is destroyed without running, with the context, once both
// the IoThread and the thread are gone; objects bound to the context (sockets, strands)
// may be destroyed after stop() but must go before the IoThread. The process's exit waits,
// for at most two seconds, until every such thread has ended.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <thread>

namespace kivo::async {

class IoThread {
 public:
  // `name`: the thread's name (at most 15 characters are kept).
  explicit IoThread(const char* name);
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::any_io_executor executor() const;
  // Stops the thread (once; later calls do nothing).
  void stop();
  // Whether the caller runs on this thread.
  bool running_here() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace kivo::async
