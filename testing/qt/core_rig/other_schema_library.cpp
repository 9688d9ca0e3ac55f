// A library with every entry of kivo_ffi.h whose content hash is not the schema's: what a
// UI finds when it is given a core built from another schema. Only the hash answers.

#include "kivo_ffi.h"

extern "C" {

uint32_t kivo_content_hash(void) { return 0x12345678u; }
void kivo_bind(KivoPostFn) {}
uint8_t* kivo_buffer_alloc(int32_t) { return nullptr; }
uint8_t* kivo_buffer_resize(uint8_t*, int32_t) { return nullptr; }
void kivo_buffer_free(uint8_t*) {}
void kivo_call_async(int32_t, KivoPort, uint8_t*, int32_t, int32_t) {}
KivoAnswer kivo_call_sync(int32_t, uint8_t*, int32_t, int32_t) { return KivoAnswer{nullptr, 0, 0}; }
void kivo_answer_free(KivoAnswer) {}
void kivo_callback_answer(uint64_t, uint8_t*, int32_t, int32_t) {}
bool kivo_handle_retain(uint64_t) { return false; }
bool kivo_handle_release(uint64_t) { return false; }
void kivo_shutdown(void) {}

}  // extern "C"
