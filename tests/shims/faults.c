/* Faults on demand for a child interpreter, loaded with LD_PRELOAD:
 *   KORVI_FAULT_THREADS=N  the first N thread starts succeed, every later one
 *                          fails with EAGAIN, as under a task limit;
 *   KORVI_FAULT_SLOW=TEXT  removing an entry whose name holds TEXT takes five
 *                          seconds, as on a slow file system. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                   void *arg) {
  static int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  static int allowed = -2;
  if (real == NULL) real = dlsym(RTLD_NEXT, "pthread_create");
  if (allowed == -2) {
    const char *text = getenv("KORVI_FAULT_THREADS");
    allowed = text != NULL ? atoi(text) : -1;
  }
  if (allowed == 0) return EAGAIN;
  if (allowed > 0) --allowed;
  return real(thread, attr, start, arg);
}

int unlinkat(int dir_fd, const char *name, int flags) {
  static int (*real)(int, const char *, int);
  if (real == NULL) real = dlsym(RTLD_NEXT, "unlinkat");
  const char *slow = getenv("KORVI_FAULT_SLOW");
  if (slow != NULL && *slow != '\0' && strstr(name, slow) != NULL) sleep(5);
  return real(dir_fd, name, flags);
}

/* KORVI_FAULT_SLOW_OPEN=TEXT  the first open of a name holding TEXT takes five
 *                             seconds, as on a slow file system, and fails with
 *                             EINTR when a signal handler runs meanwhile (as an
 *                             interruptible wait of such a file system does). */
#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>
#include <time.h>

int openat(int dir_fd, const char *name, int flags, ...) {
  static int (*real)(int, const char *, int, ...);
  static int slowed;
  if (real == NULL) real = dlsym(RTLD_NEXT, "openat");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list rest;
    va_start(rest, flags);
    mode = va_arg(rest, mode_t);
    va_end(rest);
  }
  const char *slow = getenv("KORVI_FAULT_SLOW_OPEN");
  if (slow != NULL && *slow != '\0' && strstr(name, slow) != NULL &&
      !__atomic_exchange_n(&slowed, 1, __ATOMIC_SEQ_CST)) {
    struct timespec left = {5, 0};
    if (nanosleep(&left, &left) != 0) {
      errno = EINTR;
      return -1;
    }
  }
  return real(dir_fd, name, flags, mode);
}
