/*
 * Allocates and frees 16-byte-aligned blocks of the module's own memory.
 */
#ifndef KIVO_GUEST_WASM_MEM_H
#define KIVO_GUEST_WASM_MEM_H
#include <stddef.h>

void* kivo_alloc(size_t n);
void kivo_free(void* p);

#endif
