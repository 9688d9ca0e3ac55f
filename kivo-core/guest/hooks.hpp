#pragma once
// What a guest link takes from the system (Hooks): tests replace them.

#include <filesystem>
#include <functional>
#include <memory>

#include "kivo-core/files/landing.hpp"
#include "kivo-core/guest/files.hpp"
#include "kivo-core/guest/lockout.hpp"
#include "kivo-core/util/clock.hpp"
#include "kivo-core/util/io_error.hpp"
#include "kivo-core/util/timer.hpp"

namespace kivo::guest {

// Sets the quarantine mark on a saved file.
using QuarantineFn = std::function<IoResult<void>(const std::filesystem::path&)>;
// Moves the temporary file `name` + ".kivopart" of the folder to `final_name`: true when
// it lies there now, false when that name is taken (nothing replaced).
using MoveFn = kivo::files::MovePart;

// What a link takes from the system; tests replace them.
struct Hooks {
  files::RandomFn random = secure_random;           // temporary file names
  std::shared_ptr<const MonoClock> mono_clock = system_mono_clock();
  async::SleepUntil sleep_until = [](Instant t) { return async::sleep_until(t); };  // the sweep's, on `mono_clock`
  QuarantineFn quarantine = files::quarantine;
  MoveFn move = kivo::files::move_part;
};

}  // namespace kivo::guest
