/*
 * Encodes events onto a port until one is refused; after that nothing more is posted, not even the
 * end byte.
 */
#include "kivo-ffi/api/port_sink.hpp"

namespace kivo::ffi {

PortSink::~PortSink() {
  if (closed_) return;
  const std::uint8_t end = wire::kStreamEnd;
  (void)ffi::post(port_, std::span<const std::uint8_t>(&end, 1));
}

bool PortSink::post(const app::AppEvent& event) {
  if (closed_) return false;
  if (!ffi::post(port_, wire::encode(event))) closed_ = true;
  return !closed_;
}

}  // namespace kivo::ffi
