#pragma once
// The UI's event stream on a port: one message per AppEvent; the one-byte message null
// when the App lets the sink go (a new subscriber, a refused post, the shutdown).

#include "kivo-ffi/api/bridge.hpp"
#include "kivo-ffi/app/model/flush.hpp"

namespace kivo::ffi {

class PortSink final : public app::EventSink {
 public:
  explicit PortSink(Port port) : port_(port) {}
  PortSink(const PortSink&) = delete;
  PortSink& operator=(const PortSink&) = delete;
  ~PortSink() override;

  bool post(const app::AppEvent& event) override;

 private:
  Port port_;
  bool closed_ = false;
};

}  // namespace kivo::ffi
