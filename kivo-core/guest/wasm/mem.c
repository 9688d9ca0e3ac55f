/* The freestanding part of the guest module: memory and string functions, and an
 * allocator over the module's memory, which grows (memory.grow) when a request does not
 * fit. Free blocks are kept in address order and merged with their neighbours, and the
 * block at the top goes back to the untouched end. */

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "mem.h"

void* memcpy(void* restrict dst, const void* restrict src, size_t n) {
  uint8_t* d = dst;
  const uint8_t* s = src;
  while (n >= 8) {
    uint64_t v;
    __builtin_memcpy(&v, s, 8);
    __builtin_memcpy(d, &v, 8);
    d += 8;
    s += 8;
    n -= 8;
  }
  while (n--) *d++ = *s++;
  return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
  uint8_t* d = dst;
  const uint8_t* s = src;
  if (d == s || n == 0) return dst;
  if (d < s || d >= s + n) return memcpy(dst, src, n);
  while (n--) d[n] = s[n];
  return dst;
}

void* memset(void* dst, int c, size_t n) {
  uint8_t* d = dst;
  while (n--) *d++ = (uint8_t)c;
  return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
  const uint8_t* x = a;
  const uint8_t* y = b;
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

size_t strlen(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

/* ---- the allocator ---- */

#define HEADER 16u
#define PAGE 65536u

typedef struct block {
  size_t size; /* with the header */
  struct block* next;
} block;

extern unsigned char __heap_base;

static block* free_list;
static uintptr_t top; /* first byte never handed out */

static uintptr_t memory_end(void) { return (uintptr_t)__builtin_wasm_memory_size(0) * PAGE; }

static int grow_to(uintptr_t end) {
  const uintptr_t have = memory_end();
  if (end <= have) return 1;
  const size_t pages = (size_t)((end - have + PAGE - 1) / PAGE);
  return __builtin_wasm_memory_grow(0, pages) != (size_t)-1;
}

void* kivo_alloc(size_t n) {
  if (top == 0) top = ((uintptr_t)&__heap_base + 15) & ~(uintptr_t)15;
  if (n > SIZE_MAX - HEADER - 15) return NULL;
  const size_t need = (n + HEADER + 15) & ~(size_t)15;
  block** link = &free_list;
  for (block* b = free_list; b; link = &b->next, b = b->next) {
    if (b->size < need) continue;
    if (b->size - need >= HEADER + 16) {
      block* rest = (block*)((uint8_t*)b + need);
      rest->size = b->size - need;
      rest->next = b->next;
      *link = rest;
      b->size = need;
    } else {
      *link = b->next;
    }
    return (uint8_t*)b + HEADER;
  }
  if (need > SIZE_MAX - top || !grow_to(top + need)) return NULL;
  block* b = (block*)top;
  b->size = need;
  top += need;
  return (uint8_t*)b + HEADER;
}

void kivo_free(void* p) {
  if (!p) return;
  block* b = (block*)((uint8_t*)p - HEADER);
  block* prev = NULL;
  block* next = free_list;
  while (next && next < b) {
    prev = next;
    next = next->next;
  }
  if (next && (uint8_t*)b + b->size == (uint8_t*)next) {
    b->size += next->size;
    next = next->next;
  }
  b->next = next;
  if (prev && (uint8_t*)prev + prev->size == (uint8_t*)b) {
    prev->size += b->size;
    prev->next = b->next;
    b = prev;
  } else if (prev) {
    prev->next = b;
  } else {
    free_list = b;
  }
  /* The last free block, when it reaches the top, becomes untouched memory again. */
  if ((uintptr_t)b + b->size == top && b->next == NULL) {
    top = (uintptr_t)b;
    block** link = &free_list;
    while (*link != b) link = &(*link)->next;
    *link = NULL;
  }
}
