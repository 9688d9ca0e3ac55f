#pragma once
// A scripted sending side for tests and benchmarks of the pull: it serves the lane
// requests of one transfer from files held in memory, over a real QUIC connection, with
// our own lane-frame codecs. Its scripts make it hostile: a corrupted leaf, a bad or
// unasked compressed frame, an oversized frame, a wrong manifest, an error frame.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "kivo-core/net/node.hpp"
#include "kivo-proto/bytes.hpp"
#include "kivo-proto/chunking.hpp"
#include "kivo-proto/peer/control.hpp"
#include "kivo-proto/peer/lane.hpp"

namespace kivo::testing {

struct ServedFile {
  std::vector<std::uint8_t> data;
  LeafLayout layout;
  Hash root;
  std::vector<std::uint8_t> manifest;  // empty for fewer than two leaves

  // The offer's entry for the file under the name.
  peer::FileEntry entry(std::string name) const;
};

// Hashes the bytes into 256 KiB leaves.
ServedFile served_file(std::vector<std::uint8_t> data);

// What the server sends for one asked-for leaf.
enum class LeafAct {
  Plain,      // raw, or zstd when the lane asked and it is smaller
  Raw,        // raw even when zstd was asked for
  Zstd,       // a zstd frame even when not asked for (raw when it does not shrink)
  Corrupt,    // raw with one byte flipped
  BadZstd,    // a zstd frame whose payload is garbage
  Oversize,   // a header whose wire_len passes the compress bound of a full leaf
  Error,      // an Error frame with code `busy`
  Stall,      // nothing, ever: the stream stays silent
};

// What the server answers a manifest request with.
enum class ManifestAct { Right, Wrong, OtherFile };

class LaneServer {
 public:
  LaneServer(TransferId id, std::vector<ServedFile> files) : id_(id), files_(std::move(files)) {}

  // Serves every stream the connection opens, each in a task of its own, until the
  // connection closes.
  boost::asio::awaitable<void> serve(net::Conn conn);

  // (file, leaf, how many times it was asked for before) -> what to send.
  std::function<LeafAct(std::uint32_t, std::uint64_t, unsigned)> leaf_script;
  // (file, how many times its first chunk was asked for before) -> what to send.
  std::function<ManifestAct(std::uint32_t, unsigned)> manifest_script;
  // Called with every leaf request as it arrives, before it is answered.
  std::function<void(const peer::LeafRequest&)> on_leaf_request;

  const std::vector<ServedFile>& files() const { return files_; }
  std::vector<peer::LeafRequest> leaf_requests() const;
  int streams() const { return streams_.load(); }
  // Streams whose requester finished its side.
  int ended_streams() const { return ended_streams_.load(); }
  int manifest_requests() const { return manifest_requests_.load(); }

 private:
  boost::asio::awaitable<void> serve_stream(net::StreamPair s);
  unsigned asked(std::uint32_t file, std::uint64_t leaf);

  TransferId id_;
  std::vector<ServedFile> files_;
  mutable std::mutex mu_;
  std::vector<peer::LeafRequest> requests_;
  std::map<std::pair<std::uint32_t, std::uint64_t>, unsigned> asked_;
  std::atomic<int> streams_{0};
  std::atomic<int> ended_streams_{0};
  std::atomic<int> manifest_requests_{0};
};

}  // namespace kivo::testing
