#pragma once
// The engine's owner handle. It holds the shared state; releasing it sets the shutdown
// watch (when any task follows it), so every counted task ends at its next wait. The
// orderly stop and the start come with Engine::start and Engine::shutdown.
//
// The transfer commands are synchronous and never wait for a task: they post a command
// to the outgoing transfer of the id, else to the incoming one.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-core/engine/errors.hpp"
#include "kivo-core/engine/inner.hpp"

namespace kivo::engine {

// "Kivo engine 0.5.0", also the app_version of every hello.
std::string_view engine_version();

class Engine {
 public:
  explicit Engine(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  Engine(Engine&& o) noexcept = default;
  Engine& operator=(Engine&& o) noexcept;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() { release(); }

  // UnknownTransfer when the id is neither a live send nor a live receive.
  EngineResult<void> pause(const TransferId& id);
  EngineResult<void> resume(const TransferId& id);
  EngineResult<void> cancel(const TransferId& id);
  // Receives only.
  EngineResult<void> accept(const TransferId& id);

  // Starts a send of the files to the receiving device: `names` holds one optional
  // send-as name per path. Returns the new transfer's id once its task runs.
  boost::asio::awaitable<EngineResult<TransferId>> send_album(DeviceKey peer, std::vector<std::filesystem::path> paths,
                                                              std::vector<std::optional<std::string>> names,
                                                              std::optional<std::string> note,
                                                              std::optional<AlbumId> album);
  // Every send, then every receive.
  void pause_all();
  void resume_all();

  // This device's address for presence records.
  PeerAddr addr() const;
  // Ends every redial's wait at once.
  void retry_now();

  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  void release();

  std::shared_ptr<Inner> inner_;
};

}  // namespace kivo::engine
