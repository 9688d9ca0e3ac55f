#pragma once
// A sender's held files made by hand, as the hold upload makes them: per file, a hold
// created for the receiving device, the header sealed to the receiver's hold key and
// signed into its envelope, every segment's leaves sealed under the content key, and
// the hold completed. Works over any HoldService (the link's hold client, the in-memory
// hold server), so receiving-side tests park holds without a send task.
//
//   HeldSender anna{identity, *link_hold(*a.link)};
//   auto held = co_await anna.park(b.cert, held_send(id, files, sent_at));
//
// The header of each file can be changed before it is sealed (`edit`) and the envelope's
// bytes after it is signed (`tamper`), for tests of a receiver's refusals.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kivo-core/engine/hold/crypto/hold_crypto.hpp"
#include "kivo-core/engine/hold/hold_service.hpp"
#include "kivo-core/identity/local_identity.hpp"
#include "kivo-proto/hold/records.hpp"
#include "kivo-proto/peer/control.hpp"

namespace kivo::testing {

// One file of a held send: its name and contents.
struct HeldFile {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

// The headers of a send of these files (file_count, index, entry, manifest, sent_at, note).
std::vector<hold::HeldHeader> held_send(const TransferId& id, const std::vector<HeldFile>& files, std::int64_t sent_at,
                                        std::optional<peer::Note> note = std::nullopt);

// What parking one file left on the server.
struct ParkedFile {
  HoldId hold;
  hold::HeldHeader header;
  std::optional<hold::ContentKey> key;  // the file's content key, as the header was sealed with
};

class HeldSender {
 public:
  HeldSender(LocalIdentity identity, engine::HoldService& service) : identity_(std::move(identity)), service_(service) {}

  DeviceKey device_key() const { return identity_.cert().device_key; }

  // Applied to each header before it is sealed, and to the envelope's bytes once signed.
  std::function<void(hold::HeldHeader&)> edit;
  std::function<void(std::vector<std::uint8_t>&)> tamper;
  // Stop after uploading the header: the hold stays uploading.
  bool leave_uploading = false;

  // Parks one file: create, header, segments, complete. The error of the first call that failed.
  boost::asio::awaitable<engine::HoldResult<ParkedFile>> park_file(const DeviceCert& receiver, hold::HeldHeader header,
                                                                  std::vector<std::uint8_t> contents);
  // Parks the files in order (headers from held_send, contents from `files`).
  boost::asio::awaitable<engine::HoldResult<std::vector<ParkedFile>>> park(const DeviceCert& receiver,
                                                                          std::vector<hold::HeldHeader> headers,
                                                                          std::vector<HeldFile> files);
  // A hold whose header object is these bytes as they are (a file of no bytes).
  boost::asio::awaitable<engine::HoldResult<HoldId>> park_raw(const DeviceKey& receiver,
                                                             std::vector<std::uint8_t> header_object);

 private:
  LocalIdentity identity_;
  engine::HoldService& service_;
};

}  // namespace kivo::testing
