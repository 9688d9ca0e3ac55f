#pragma once
// A transfer as the UI lists it and the figures of its details sheet. Times are
// milliseconds since the epoch, byte counts i64.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo-ffi/app/types/enums.hpp"

namespace kivo::app {

struct TransferStatus {
  Phase phase = Phase::Sending;
  PauseKind pause = PauseKind::None;      // None unless the phase is Paused
  std::optional<std::string> error_code;  // a peer code's name, "interrupted" or "unknown"
  std::optional<std::string> error_text;  // the sentence that goes with error_code
  bool by_peer = false;                   // the other device cancelled or paused it
  std::optional<std::uint32_t> held_hours;  // Held: whole hours until the server deletes it
  bool metered_wait = false;
  bool contact_problem = false;  // failed with bad_certificate or not_contact

  std::string debug() const;
  bool operator==(const TransferStatus& o) const;
};

constexpr auto describe_record(std::type_identity<TransferStatus>) {
  return codec::record("TransferStatus", codec::field("phase", &TransferStatus::phase),
                       codec::field("pause", &TransferStatus::pause),
                       codec::field("error_code", &TransferStatus::error_code),
                       codec::field("error_text", &TransferStatus::error_text),
                       codec::field("by_peer", &TransferStatus::by_peer),
                       codec::field("held_hours", &TransferStatus::held_hours),
                       codec::field("metered_wait", &TransferStatus::metered_wait),
                       codec::field("contact_problem", &TransferStatus::contact_problem));
}

struct FileView {
  std::uint32_t index = 0;
  std::string name;  // as offered
  std::int64_t size = 0;
  Phase phase = Phase::Sending;
  std::optional<std::uint32_t> held_hours;
  std::optional<std::string> error_code;
  std::optional<std::string> error_text;
  std::int64_t done_bytes = 0;
  std::optional<std::string> saved_path;

  std::string debug() const;
  bool operator==(const FileView& o) const;
};

constexpr auto describe_record(std::type_identity<FileView>) {
  return codec::record("FileView", codec::field("index", &FileView::index), codec::field("name", &FileView::name),
                       codec::field("size", &FileView::size), codec::field("phase", &FileView::phase),
                       codec::field("held_hours", &FileView::held_hours),
                       codec::field("error_code", &FileView::error_code),
                       codec::field("error_text", &FileView::error_text),
                       codec::field("done_bytes", &FileView::done_bytes),
                       codec::field("saved_path", &FileView::saved_path));
}

struct TransferView {
  std::string id;                   // TransferId, unpadded base64url
  std::optional<std::string> peer;  // username without "@"
  TransferDirection direction = TransferDirection::Outgoing;
  TransferStatus status;
  std::vector<FileView> files;
  std::optional<std::string> note;
  RouteKind route = RouteKind::Unknown;
  std::int64_t done_bytes = 0;
  std::int64_t total_bytes = 0;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;
  std::optional<std::int64_t> finished_ms;
  bool live = false;
  bool can_send_again = false;
  bool from_guest = false;
  std::optional<std::string> album;  // AlbumId, unpadded base64url
  bool album_only = false;

  std::string debug() const;
  bool operator==(const TransferView& o) const;
};

constexpr auto describe_record(std::type_identity<TransferView>) {
  return codec::record(
      "TransferView", codec::field("id", &TransferView::id), codec::field("peer", &TransferView::peer),
      codec::field("direction", &TransferView::direction), codec::field("status", &TransferView::status),
      codec::field("files", &TransferView::files), codec::field("note", &TransferView::note),
      codec::field("route", &TransferView::route), codec::field("done_bytes", &TransferView::done_bytes),
      codec::field("total_bytes", &TransferView::total_bytes), codec::field("created_ms", &TransferView::created_ms),
      codec::field("updated_ms", &TransferView::updated_ms), codec::field("finished_ms", &TransferView::finished_ms),
      codec::field("live", &TransferView::live), codec::field("can_send_again", &TransferView::can_send_again),
      codec::field("from_guest", &TransferView::from_guest), codec::field("album", &TransferView::album),
      codec::field("album_only", &TransferView::album_only));
}

struct TransferDetails {
  TransferView view;
  std::optional<double> speed;  // bytes per second, smoothed
  std::optional<std::int64_t> seconds_left;
  RouteKind route = RouteKind::Unknown;
  std::optional<std::int64_t> route_changed_ms;
  std::optional<std::int64_t> raw_bytes;
  std::optional<std::int64_t> wire_bytes;
  std::optional<std::int64_t> saved_bytes;
  std::optional<std::int64_t> server_done_bytes;
  std::optional<std::int64_t> server_total_bytes;
  std::optional<std::int64_t> held_until_ms;
  std::int64_t done_bytes = 0;
  std::int64_t parts_done = 0;   // parts of 2^18 bytes
  std::int64_t parts_total = 0;
  std::optional<std::int64_t> waiting_ms;
  std::optional<std::int64_t> moving_ms;
  std::optional<std::int64_t> finishing_ms;

  std::string debug() const;
  bool operator==(const TransferDetails& o) const;
};

constexpr auto describe_record(std::type_identity<TransferDetails>) {
  return codec::record(
      "TransferDetails", codec::field("view", &TransferDetails::view), codec::field("speed", &TransferDetails::speed),
      codec::field("seconds_left", &TransferDetails::seconds_left), codec::field("route", &TransferDetails::route),
      codec::field("route_changed_ms", &TransferDetails::route_changed_ms),
      codec::field("raw_bytes", &TransferDetails::raw_bytes), codec::field("wire_bytes", &TransferDetails::wire_bytes),
      codec::field("saved_bytes", &TransferDetails::saved_bytes),
      codec::field("server_done_bytes", &TransferDetails::server_done_bytes),
      codec::field("server_total_bytes", &TransferDetails::server_total_bytes),
      codec::field("held_until_ms", &TransferDetails::held_until_ms),
      codec::field("done_bytes", &TransferDetails::done_bytes), codec::field("parts_done", &TransferDetails::parts_done),
      codec::field("parts_total", &TransferDetails::parts_total),
      codec::field("waiting_ms", &TransferDetails::waiting_ms), codec::field("moving_ms", &TransferDetails::moving_ms),
      codec::field("finishing_ms", &TransferDetails::finishing_ms));
}

}  // namespace kivo::app
