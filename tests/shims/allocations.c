/* Allocations that fail, for a child interpreter, loaded with LD_PRELOAD
 * (apart from faults.c: a malloc of its own breaks a sanitizer's runtime):
 *   KORVI_FAULT_ALLOC=N  allocations of N bytes or more fail on every thread
 *                        but the main one, as under memory pressure; read at
 *                        each allocation, so a caller can turn it off. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);

void *malloc(size_t size) {
  const char *most = getenv("KORVI_FAULT_ALLOC");
  if (most != NULL && *most != '\0' && size >= strtoul(most, NULL, 10) && gettid() != getpid()) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}
