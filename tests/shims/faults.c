/* Faults on demand for a child interpreter, loaded with LD_PRELOAD:
 *   KORVI_FAULT_THREADS=N  the first N thread starts succeed, every later one
 *                          fails with EAGAIN, as under a task limit;
 *   KORVI_FAULT_SLOW=TEXT  removing an entry whose name holds TEXT takes five
 *                          seconds, as on a slow file system;
 *   KORVI_FAULT_SLOW_OPEN=TEXT  the first open of a name holding TEXT takes
 *                          five seconds, and fails with EINTR when a signal
 *                          handler runs meanwhile (as an interruptible wait of
 *                          such a file system does);
 *   KORVI_FAULT_UNTYPED=1  listings give no entry's type, as some file systems;
 *   KORVI_FAULT_STAT=TEXT  a stat of a name holding TEXT fails with
 *                          KORVI_FAULT_STAT_ERRNO;
 *   KORVI_FAULT_AUTOMOUNT=NAME  a stat of NAME that does not trigger automounts
 *                          answers as an automount point not yet mounted: a
 *                          directory on the mount of the one that holds it;
 *   KORVI_CHECK_CLOSE=1    closing a descriptor that is not open (one closed
 *                          twice) aborts the process;
 *   KORVI_FAULT_UP=NAME    the first ".." opened from a directory named NAME:
 *     with KORVI_FAULT_UP_ERRNO=N, fails with errno N;
 *     with KORVI_FAULT_UP_RECYCLE=DIR, first moves what the directory above
 *     holds into DIR/held, removes it, makes DIR/Q (made beside it and moved,
 *     so that a file system that recycles inode numbers gives it the same
 *     one), fills Q with look-alikes of what it held (a file for a file; for
 *     a directory, one holding m.pyc and __pycache__/m.pyc), and moves the
 *     NAME directory into Q. DIR/report gets "recycled" or "not recycled",
 *     DIR/made the paths made in Q.
 * Each is read when the call comes, so a caller can turn it off. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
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

/* --- the climb through ".." --- */

static void write_file(const char *dir, const char *name, const char *text) {
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  FILE *out = fopen(path, "a");
  if (out == NULL) return;
  fputs(text, out);
  fclose(out);
}

static void touch(const char *path) {
  int fd = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

/* Re-creates the directory above `child` (its path) in `out`, as described above. */
static void recycle(const char *child, const char *out) {
  char parent[PATH_MAX], held[PATH_MAX], q[PATH_MAX], from[PATH_MAX], to[PATH_MAX];
  const char *base = strrchr(child, '/') + 1;
  snprintf(parent, sizeof parent, "%.*s", (int)(base - 1 - child), child);
  snprintf(held, sizeof held, "%s/held", out);
  snprintf(q, sizeof q, "%s/Q", out);
  struct stat before, after;
  if (stat(parent, &before) != 0 || mkdir(held, 0755) != 0) return;
  static char names[512][256];
  int count = 0;
  DIR *listing = opendir(parent);
  if (listing == NULL) return;
  for (struct dirent *entry; (entry = readdir(listing)) != NULL && count < 512;) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    snprintf(names[count++], sizeof names[0], "%s", entry->d_name);
  }
  closedir(listing);
  for (int i = 0; i < count; i++) {
    snprintf(from, sizeof from, "%s/%s", parent, names[i]);
    snprintf(to, sizeof to, "%s/%s", held, names[i]);
    rename(from, to);
  }
  /* Made beside it first: a file system hands out a freed inode number of
   * the same group, which a directory elsewhere may not share. */
  char beside[PATH_MAX];
  snprintf(beside, sizeof beside, "%s.made", parent);
  if (rmdir(parent) != 0 || mkdir(beside, 0755) != 0 || rename(beside, q) != 0) return;
  if (stat(q, &after) != 0) return;
  write_file(out, "report", after.st_ino == before.st_ino ? "recycled" : "not recycled");
  for (int i = 0; i < count; i++) {
    if (strcmp(names[i], base) == 0) continue;
    snprintf(from, sizeof from, "%s/%s", held, names[i]);
    snprintf(to, sizeof to, "%s/%s", q, names[i]);
    struct stat kind;
    if (lstat(from, &kind) != 0) continue;
    char made[PATH_MAX + 8];
    if (S_ISDIR(kind.st_mode)) {
      mkdir(to, 0755);
      snprintf(made, sizeof made, "%s/m.pyc", to);
      touch(made);
      snprintf(made, sizeof made, "%s/__pycache__", to);
      mkdir(made, 0755);
      snprintf(made, sizeof made, "%s/__pycache__/m.pyc", to);
      touch(made);
      snprintf(made, sizeof made, "%s\n%s/m.pyc\n%s/__pycache__\n%s/__pycache__/m.pyc\n",
               names[i], names[i], names[i], names[i]);
    } else {
      touch(to);
      snprintf(made, sizeof made, "%s\n", names[i]);
    }
    write_file(out, "made", made);
  }
  snprintf(from, sizeof from, "%s/%s", held, base);
  snprintf(to, sizeof to, "%s/%s", q, base);
  rename(from, to);
  write_file(out, "made", base);
  write_file(out, "made", "\n");
}

/* Whether this ".." open is the one KORVI_FAULT_UP names; fails it, or
 * recycles the level above, as asked. -1 with errno set: fail it. */
static int climb(int dir_fd, const char *name) {
  static int fired;
  if (strcmp(name, "..") != 0) return 0;
  const char *target = getenv("KORVI_FAULT_UP");
  if (target == NULL || *target == '\0') return 0;
  char link[64], child[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dir_fd);
  ssize_t n = readlink(link, child, sizeof child - 1);
  if (n <= 0) return 0;
  child[n] = '\0';
  const char *base = strrchr(child, '/');
  if (base == NULL || strcmp(base + 1, target) != 0) return 0;
  if (__atomic_exchange_n(&fired, 1, __ATOMIC_SEQ_CST) != 0) return 0;
  const char *error = getenv("KORVI_FAULT_UP_ERRNO");
  if (error != NULL && *error != '\0') {
    errno = atoi(error);
    return -1;
  }
  const char *out = getenv("KORVI_FAULT_UP_RECYCLE");
  if (out != NULL && *out != '\0') recycle(child, out);
  return 0;
}

/* --- opens that take long on a slow file system --- */

/* The first open of a name holding KORVI_FAULT_SLOW_OPEN: five seconds, or
 * -1 with EINTR when a signal handler ran meanwhile. */
static int slow_open(const char *name) {
  static int slowed;
  const char *slow = getenv("KORVI_FAULT_SLOW_OPEN");
  if (slow == NULL || *slow == '\0' || strstr(name, slow) == NULL ||
      __atomic_exchange_n(&slowed, 1, __ATOMIC_SEQ_CST))
    return 0;
  struct timespec left = {5, 0};
  if (nanosleep(&left, &left) != 0) {
    errno = EINTR;
    return -1;
  }
  return 0;
}

typedef int (*open_at)(int, const char *, int, ...);

int openat(int dir_fd, const char *name, int flags, ...) {
  static open_at real;
  if (real == NULL) real = (open_at)dlsym(RTLD_NEXT, "openat");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (climb(dir_fd, name) != 0 || slow_open(name) != 0) return -1;
  return real(dir_fd, name, flags, mode);
}

/* --- listings without types, and stats that fail --- */

struct record {
  unsigned long long ino;
  long long off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

ssize_t getdents64(int fd, void *buffer, size_t size) {
  static ssize_t (*real)(int, void *, size_t);
  if (real == NULL) real = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "getdents64");
  ssize_t got = real(fd, buffer, size);
  const char *untyped = getenv("KORVI_FAULT_UNTYPED");
  if (got > 0 && untyped != NULL && strcmp(untyped, "1") == 0) {
    for (ssize_t at = 0; at < got;) {
      struct record *entry = (struct record *)((char *)buffer + at);
      entry->type = DT_UNKNOWN;
      at += entry->reclen;
    }
  }
  return got;
}

int fstatat(int dir_fd, const char *name, struct stat *st, int flags) {
  static int (*real)(int, const char *, struct stat *, int);
  if (real == NULL) real = (int (*)(int, const char *, struct stat *, int))dlsym(RTLD_NEXT, "fstatat");
  const char *text = getenv("KORVI_FAULT_STAT");
  const char *error = getenv("KORVI_FAULT_STAT_ERRNO");
  if (text != NULL && *text != '\0' && error != NULL && strstr(name, text) != NULL) {
    errno = atoi(error);
    return -1;
  }
  return real(dir_fd, name, st, flags);
}

/* --- descriptors closed twice --- */

int close(int fd) {
  static int (*real)(int);
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
  int done = real(fd);
  if (done != 0 && errno == EBADF) {
    const char *check = getenv("KORVI_CHECK_CLOSE");
    if (check != NULL && strcmp(check, "1") == 0) {
      static const char message[] = "faults: a descriptor closed twice\n";
      write(2, message, sizeof message - 1);
      abort();
    }
  }
  return done;
}

/* --- automount points --- */

int statx(int dir_fd, const char *name, int flags, unsigned mask, struct statx *out) {
  static int (*real)(int, const char *, int, unsigned, struct statx *);
  if (real == NULL) real = (int (*)(int, const char *, int, unsigned, struct statx *))dlsym(RTLD_NEXT, "statx");
  const char *point = getenv("KORVI_FAULT_AUTOMOUNT");
  if (point != NULL && *point != '\0' && strcmp(name, point) == 0 && (flags & AT_NO_AUTOMOUNT)) {
    int done = real(dir_fd, "", flags | AT_EMPTY_PATH, mask, out);
    if (done == 0) out->stx_ino += 1000000;  /* another directory than the one holding it */
    return done;
  }
  return real(dir_fd, name, flags, mask, out);
}
