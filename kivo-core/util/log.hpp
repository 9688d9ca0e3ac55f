#pragma once
// The core's one logging facade. Every diagnostic line goes through here; values reach
// log lines only through their debug forms (see kivo-proto/debug.hpp).

#include <spdlog/spdlog.h>

#include <memory>

#include "kivo-proto/debug.hpp"

namespace kivo::log {

// The core's logger ("kivo"); created on first use, writing to standard error.
std::shared_ptr<spdlog::logger> logger();

// Routes the core's lines elsewhere (tests capture them; the app sends them to the system log).
void set_sink(std::shared_ptr<spdlog::sinks::sink> sink);

// Routes the core's lines, at every level, to the system log under `ident`.
void use_system_log(const char* ident);

template <class... A>
void debug(fmt::format_string<A...> f, A&&... a) {
  logger()->debug(f, std::forward<A>(a)...);
}
template <class... A>
void info(fmt::format_string<A...> f, A&&... a) {
  logger()->info(f, std::forward<A>(a)...);
}
template <class... A>
void warn(fmt::format_string<A...> f, A&&... a) {
  logger()->warn(f, std::forward<A>(a)...);
}
template <class... A>
void error(fmt::format_string<A...> f, A&&... a) {
  logger()->error(f, std::forward<A>(a)...);
}

}  // namespace kivo::log
