#ifndef KIVO_GUEST_WASM_STRING_H
#define KIVO_GUEST_WASM_STRING_H
/* The few string functions the guest module's C needs; ours, in mem.c. */
#include <stddef.h>

void* memcpy(void* restrict dst, const void* restrict src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);

#endif
