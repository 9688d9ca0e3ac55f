#pragma once
// Apps started through the built library against the local account server: the test
// build of the library (its loopback settings and the server's CA), software keys on
// ports, a data and a save folder of the test's own. Every handle the test made is shut
// down and released at the end.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kivo-proto/codec/debug_form.hpp"
#include "testing/account_model.hpp"
#include "testing/account_server.hpp"
#include "testing/ffi_client/ffi_client.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::ffi::test {

namespace fs = std::filesystem;
namespace client = kivo::testing::ffi;
using namespace std::chrono_literals;
using app::KivoConfig;
using app::KivoError;
using Code = app::KivoErrorCode;
using client::args;
using client::Bytes;
using wire::Handle;
using wire::Nothing;

// Loaded once per process and kept loaded.
inline const client::Library& shipped() {
  static client::Library lib(KIVO_FFI_LIBRARY);
  return lib;
}
inline const client::Library& test_build() {
  static client::Library lib(KIVO_FFI_TEST_LIBRARY);
  return lib;
}

class FfiTest : public ::testing::Test {
 protected:
  FfiTest() { EXPECT_TRUE(lib.configure(server.ca_der(), true, false)); }
  ~FfiTest() override {
    for (auto h : started) {
      (void)lib.ask<Nothing>(KIVO_FN_SHUTDOWN, args(h), 60s);
      lib.entries().handle_release(h.id);
    }
  }

  KivoConfig config(const std::string& name = "a") const {
    KivoConfig c;
    c.server_url = server.https_url();
    c.data_dir = (tmp / name / "data").string();
    c.save_dir = (tmp / name / "save").string();
    c.build_label = "test";
    return c;
  }

  std::shared_ptr<client::SoftwareKeys> keys(std::shared_ptr<SoftwareDeviceSigner> signer = nullptr) {
    if (!signer) signer = std::make_shared<SoftwareDeviceSigner>(*SoftwareDeviceSigner::generate());
    auto k = std::make_shared<client::SoftwareKeys>(lib, std::move(signer));
    all_keys.push_back(k);
    return k;
  }

  std::expected<Handle, KivoError> start(const KivoConfig& c, const client::SoftwareKeys& k) {
    const auto& p = k.ports();
    auto h = lib.ask<Handle>(KIVO_FN_INIT_ENGINE_PLATFORM_KEYS, args(c, p[0], p[1], p[2], p[3]));
    if (h) started.push_back(*h);
    return h;
  }

  app::EngineInfo info(Handle h) const {
    auto i = lib.ask_sync<app::EngineInfo>(KIVO_FN_INFO, args(h));
    EXPECT_TRUE(i) << i.error().debug();
    return i ? *i : app::EngineInfo{};
  }

  kivo::testing::TempDir tmp;
  kivo::testing::AccountServer server;
  kivo::testing::AccountModel accounts{server};
  const client::Library& lib = test_build();
  std::vector<std::shared_ptr<client::SoftwareKeys>> all_keys;
  std::vector<Handle> started;
};

}  // namespace kivo::ffi::test
