#include "testing/lane_server.hpp"

#include <boost/asio/this_coro.hpp>

#include "kivo-core/engine/compression.hpp"
#include "kivo-core/tree/tree.hpp"
#include "kivo-core/util/task.hpp"
#include "kivo-core/util/timer.hpp"
#include "kivo-core/wire/frame.hpp"
#include "kivo-core/wire/lane.hpp"
#include "kivo-proto/codec/frame.hpp"

namespace kivo::testing {

using boost::asio::awaitable;

peer::FileEntry ServedFile::entry(std::string name) const {
  peer::FileEntry e;
  e.name = std::move(name);
  e.size = layout.file_size();
  e.root = root;
  e.leaf_log2 = layout.leaf_log2();
  return e;
}

ServedFile served_file(std::vector<std::uint8_t> data) {
  auto layout = LeafLayout::make(data.size(), 18);
  if (!layout) throw std::runtime_error("bad layout");
  tree::TreeBuilder b(*layout);
  for (std::uint64_t i = 0; i < layout->leaf_count(); ++i) {
    const std::uint64_t off = i << 18;
    const std::uint64_t len = *layout->leaf_len(i);
    if (!b.push_leaf(std::span(data).subspan(off, len))) throw std::runtime_error("push_leaf");
  }
  auto built = std::move(b).finish();
  if (!built) throw std::runtime_error("finish");
  return ServedFile{std::move(data), *layout, built->root, std::move(built->manifest)};
}

std::vector<peer::LeafRequest> LaneServer::leaf_requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

unsigned LaneServer::asked(std::uint32_t file, std::uint64_t leaf) {
  std::lock_guard lk(mu_);
  return asked_[{file, leaf}]++;
}

awaitable<void> LaneServer::serve(net::Conn conn) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto s = co_await conn.accept();
    if (!s) co_return;
    ++streams_;
    async::spawn(ex, serve_stream(std::move(*s)));
  }
}

awaitable<void> LaneServer::serve_stream(net::StreamPair s) {
  auto enc = engine::LeafEncoder::make(1);
  if (!enc) co_return;
  for (;;) {
    auto body = co_await wire::read_body(*s.recv);
    if (!body) co_return;
    if (!*body) {
      ++ended_streams_;
      co_return;
    }
    auto req = peer::decode_lane_request(**body);
    if (!req) co_return;
    if (const auto* m = std::get_if<peer::ManifestRequest>(&req->variant())) {
      ++manifest_requests_;
      if (m->file_index >= files_.size()) co_return;
      const auto& f = files_[m->file_index];
      const unsigned times = m->start == 0 ? asked(m->file_index, UINT64_MAX) : 0;
      const ManifestAct act = manifest_script ? manifest_script(m->file_index, times) : ManifestAct::Right;
      std::vector<std::uint8_t> bytes(f.manifest.begin() + static_cast<std::ptrdiff_t>(m->start * 32),
                                      f.manifest.begin() + static_cast<std::ptrdiff_t>(m->end * 32));
      peer::FrameHeader h{peer::FrameKind::Manifest, peer::Encoding::Raw, m->file_index, m->start,
                          static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint32_t>(bytes.size())};
      if (act == ManifestAct::Wrong) bytes[0] ^= 0x55;
      if (act == ManifestAct::OtherFile) h.file_index = m->file_index + 1;
      if (!co_await wire::write_lane_frame(*s.send, h, bytes)) co_return;
      continue;
    }
    const auto& lr = std::get<peer::LeafRequest>(req->variant());
    {
      std::lock_guard lk(mu_);
      requests_.push_back(lr);
    }
    if (on_leaf_request) on_leaf_request(lr);
    for (const auto& r : lr.items) {
      for (std::uint64_t i = r.start; i < r.end; ++i) {
        if (r.file_index >= files_.size()) co_return;
        const auto& f = files_[r.file_index];
        const auto len = f.layout.leaf_len(i);
        if (!len) co_return;
        std::span<const std::uint8_t> leaf(f.data.data() + (i << 18), *len);
        const unsigned times = asked(r.file_index, i);
        const LeafAct act = leaf_script ? leaf_script(r.file_index, i, times) : LeafAct::Plain;
        peer::FrameHeader h{peer::FrameKind::Leaf, peer::Encoding::Raw, r.file_index, i,
                            static_cast<std::uint32_t>(*len), static_cast<std::uint32_t>(*len)};
        std::vector<std::uint8_t> owned;
        std::span<const std::uint8_t> payload = leaf;
        switch (act) {
          case LeafAct::Plain:
          case LeafAct::Zstd:
            if (act == LeafAct::Zstd || lr.zstd) {
              if (auto z = enc->encode(leaf)) {
                owned.assign(z->begin(), z->end());
                payload = owned;
                h.encoding = peer::Encoding::Zstd;
              }
            }
            break;
          case LeafAct::Raw:
            break;
          case LeafAct::Corrupt:
            owned.assign(leaf.begin(), leaf.end());
            owned[owned.size() / 2] ^= 0x01;
            payload = owned;
            break;
          case LeafAct::BadZstd:
            owned.assign(64, 0xAB);
            payload = owned;
            h.encoding = peer::Encoding::Zstd;
            break;
          case LeafAct::Oversize:
            h.encoding = peer::Encoding::Zstd;
            h.wire_len = static_cast<std::uint32_t>(engine::max_wire_len(f.layout.leaf_size()) + 1);
            {
              auto hb = h.encode();
              if (!co_await s.send->write_all(hb)) co_return;
            }
            co_return;  // the receiver abandons the stream
          case LeafAct::Stall:
            co_await async::sleep_for(std::chrono::hours(1));
            co_return;
          case LeafAct::Error: {
            peer::PeerError e{id_, peer::ErrorCode::Busy, "busy"};
            auto body_bytes = codec::to_cbor(e);
            if (!body_bytes) co_return;
            peer::FrameHeader eh{peer::FrameKind::Error, peer::Encoding::Raw, r.file_index, i,
                                 static_cast<std::uint32_t>(body_bytes->size()),
                                 static_cast<std::uint32_t>(body_bytes->size())};
            (void)co_await wire::write_lane_frame(*s.send, eh, *body_bytes);
            co_return;
          }
        }
        h.wire_len = static_cast<std::uint32_t>(payload.size());
        if (!co_await wire::write_lane_frame(*s.send, h, payload)) co_return;
      }
    }
  }
}

}  // namespace kivo::testing
