#pragma once
// Helpers for the server API record tests: base64url texts of a given length, and the
// outcome of reading a body as one text (the refusal's message, or "" when it reads).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo-proto/api/holds.hpp"
#include "kivo-proto/api/json.hpp"
#include "kivo-proto/bytes.hpp"
#include "kivo-proto/identity.hpp"
#include "kivo-proto/tests/identity_vectors.hpp"
#include "kivo-proto/tests/values.hpp"

namespace kivo::test {

// The unpadded base64url text of n bytes of the given value.
inline std::string b64(std::size_t n, std::uint8_t fill = 0x11) {
  return encode_base64(std::vector<std::uint8_t>(n, fill));
}

// A JSON string holding b64(n, fill).
inline std::string qb64(std::size_t n, std::uint8_t fill = 0x11) { return "\"" + b64(n, fill) + "\""; }

// A signed certificate and its JSON object.
inline DeviceCert cert() { return vectors::cert1(); }
inline std::string cert_json() { return codec::encode_json(vectors::cert1()); }

// "" when the body reads as T, else the refusal's message.
template <class T>
std::string refusal(std::string_view body) {
  auto r = api::read_json<T>(body);
  return r ? std::string() : r.error().message;
}

// A HoldStatus body of fixed values, with members replaced, left out or added.
struct HoldStatusBody {
  std::vector<std::pair<std::string, std::string>> members = {
      {"hold_id", qb64(16, 1)},
      {"sender_device_key", qb64(65, 2)},
      {"receiver_device_key", qb64(65, 3)},
      {"size", "100000"},
      {"leaf_log2", "16"},
      {"chunk_count", "2"},
      {"uploaded", "[[0,1]]"},
      {"header_uploaded", "true"},
      {"state", "\"uploading\""},
      {"created_at", "1700000000"},
  };
  HoldStatusBody& set(const std::string& key, const std::string& value) {
    for (auto& m : members) {
      if (m.first == key) {
        m.second = value;
        return *this;
      }
    }
    members.emplace_back(key, value);
    return *this;
  }
  HoldStatusBody& drop(const std::string& key) {
    std::erase_if(members, [&](const auto& m) { return m.first == key; });
    return *this;
  }
  HoldStatusBody& add(const std::string& key, const std::string& value) {
    members.emplace_back(key, value);
    return *this;
  }
  std::string text() const {
    std::string out = "{";
    for (const auto& [k, v] : members) out += (out.size() > 1 ? ",\"" : "\"") + k + "\":" + v;
    return out + "}";
  }
};

// What HoldStatusBody{}.text() reads as.
inline api::HoldStatus hold_status() {
  api::HoldStatus h;
  h.hold_id = filled<HoldId>(1);
  h.sender_device_key = filled<DeviceKey>(2);
  h.receiver_device_key = filled<DeviceKey>(3);
  h.size = 100000;
  h.leaf_log2 = 16;
  h.chunk_count = 2;
  h.uploaded.insert(0);
  h.header_uploaded = true;
  h.state = api::HoldState::Uploading;
  h.created_at = 1700000000;
  return h;
}

}  // namespace kivo::test
