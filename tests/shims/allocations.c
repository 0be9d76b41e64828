/* Allocations that fail, for a child interpreter, loaded with LD_PRELOAD
 * (apart from faults.c: a malloc of its own breaks a sanitizer's runtime):
 *   KORVI_FAULT_ALLOC=1  allocations of 64 KiB or more fail on every thread
 *                        but the main one, as under memory pressure; read at
 *                        each such allocation, so a caller can turn it off. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);

void *malloc(size_t size) {
  if (size >= 64 * 1024) {
    const char *fail = getenv("KORVI_FAULT_ALLOC");
    if (fail != NULL && strcmp(fail, "1") == 0 && gettid() != getpid()) {
      errno = ENOMEM;
      return NULL;
    }
  }
  return __libc_malloc(size);
}
