#pragma once
// The configuration the UI starts the engine with, and what info reports back.

#include <cstdint>
#include <optional>
#include <string>

#include "kivo-proto/codec/record.hpp"

namespace kivo::app {

// Two configurations are equal when all eight fields are, texts byte for byte (a
// trailing "/" makes a different data directory) and optionals including their absence.
struct KivoConfig {
  std::string server_url;
  std::optional<std::string> relay_url;
  std::optional<std::string> service_domain;  // of the web invite links
  std::string data_dir;
  std::string save_dir;
  std::string build_label;
  bool build_flag = false;  // trust the system's certificate store instead of the compiled-in one
  std::optional<std::int64_t> metered_prompt_bytes;  // absent or negative: 100,000,000

  std::string debug() const;
  bool operator==(const KivoConfig& o) const;
};

constexpr auto describe_record(std::type_identity<KivoConfig>) {
  return codec::record("KivoConfig", codec::field("server_url", &KivoConfig::server_url),
                       codec::field("relay_url", &KivoConfig::relay_url),
                       codec::field("service_domain", &KivoConfig::service_domain),
                       codec::field("data_dir", &KivoConfig::data_dir),
                       codec::field("save_dir", &KivoConfig::save_dir),
                       codec::field("build_label", &KivoConfig::build_label),
                       codec::field("build_flag", &KivoConfig::build_flag),
                       codec::field("metered_prompt_bytes", &KivoConfig::metered_prompt_bytes));
}

struct EngineInfo {
  bool reattached = false;
  bool no_key_callbacks = false;
  std::string version;
  std::string build_label;  // as the configuration gave it

  std::string debug() const;
  bool operator==(const EngineInfo& o) const;
};

constexpr auto describe_record(std::type_identity<EngineInfo>) {
  return codec::record("EngineInfo", codec::field("reattached", &EngineInfo::reattached),
                       codec::field("no_key_callbacks", &EngineInfo::no_key_callbacks),
                       codec::field("version", &EngineInfo::version),
                       codec::field("build_label", &EngineInfo::build_label));
}

}  // namespace kivo::app
