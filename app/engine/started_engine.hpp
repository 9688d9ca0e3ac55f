#pragma once
// What a successful engine boot gives.

#include <QString>

#include <memory>

#include "app/engine/engine_backend.hpp"

namespace kivo::ui {

struct StartedEngine {
  std::shared_ptr<EngineBackend> engine;  // the running engine
  QString saveDir;                        // absolute path of the save folder, fixed for its life
};

}  // namespace kivo::ui
