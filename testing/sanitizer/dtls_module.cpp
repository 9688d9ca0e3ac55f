// A library loaded with dlopen whose thread_local holds the only pointer to a heap block:
// each thread that calls kivo_dtls_keep gets a dynamic TLS block of this module.
#include <cstdlib>

namespace {
thread_local void* held = nullptr;
}

extern "C" __attribute__((visibility("default"))) void kivo_dtls_keep() { held = std::malloc(1000); }
