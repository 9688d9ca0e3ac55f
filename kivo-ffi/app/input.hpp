#pragma once
// Input: what reaches the application's event pump on its one unbounded channel, in
// arrival order: a transfer event of the engine, an event of the server link, or word
// that the album book changed.

#include <variant>

#include "kivo-core/engine/events.hpp"
#include "kivo-core/link/link_event.hpp"

namespace kivo::app {

struct Input {
  struct Engine {
    engine::TransferEvent event;
  };
  struct Link {
    link::LinkEvent event;
  };
  // The album book changed; the pump rebuilds the album views.
  struct Albums {};

  std::variant<Engine, Link, Albums> value;
};

}  // namespace kivo::app
