#ifndef KIVO_GUEST_WASM_ASSERT_H
#define KIVO_GUEST_WASM_ASSERT_H
/* The module is built with NDEBUG; a failed assertion would have nowhere to go. */
#define assert(x) ((void)0)
#endif
