// Directory listings and existence tests that answer as the host's path
// functions do. Plain C++: failures come back as errno values.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korvi::files {

// The one way korvi holds a descriptor: closed when it goes out of scope.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Which directory a descriptor holds, and on which mount. A file system hands
// an inode number out again as soon as it is free (ext4 at once), so a
// directory made after another was removed may show that one's device and
// inode: the time it was made and the mount tell them apart, wherever the
// kernel reports them (0 where it does not).
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t mount = 0;  // the kernel's mount id
  int64_t born_sec = 0;   // the birth time
  uint32_t born_nsec = 0;
  bool born = false;      // whether the file system gave the birth time
  bool same_file(const Identity& other) const {
    return dev == other.dev && ino == other.ino &&
           (mount == 0 || other.mount == 0 || mount == other.mount) &&
           (!born || !other.born || (born_sec == other.born_sec && born_nsec == other.born_nsec));
  }
  // On another mount than `other`: a bind mount of a directory on the same
  // device counts as well, where the kernel tells mounts apart.
  bool other_mount(const Identity& other) const {
    return dev != other.dev || (mount != 0 && other.mount != 0 && mount != other.mount);
  }
};
// The identity of the file at `name` in `dir_fd` (links not followed; an
// empty name: `dir_fd` itself). 0 or an errno; `mode`, when given, gets its
// type bits.
int identify(int dir_fd, const char* name, Identity& id, mode_t* mode = nullptr);

// Opens the directory `name` in `dir_fd` without following a link and without
// blocking: a link, a FIFO or any other file in its place fails (ELOOP,
// ENOTDIR). The descriptor, or minus an errno.
int open_directory(int dir_fd, const char* name);

struct Entry {
  std::string name;
  unsigned char type;  // DT_* as the listing gives it; DT_UNKNOWN on some file systems
};

// Every entry of the directory open at `fd`, in the order the listing returns
// them, without "." and "..", from the start whatever was read of it before;
// `fd` stays open. 0 or an errno.
int read_directory(int fd, std::vector<Entry>& entries);
// The same for the directory at `path` (relative to `dir_fd`).
int list_directory(const std::string& path, std::vector<Entry>& entries, int dir_fd = AT_FDCWD);

// The errors that the host's exists() and is_dir() answer with false.
bool is_ignored_error(int error_number);
// A refusal for want of permission (EACCES, EPERM), which a search of the
// host passes over.
inline bool is_permission_error(int error_number) {
  return error_number == EACCES || error_number == EPERM;
}

// stat() following links: 1 when the path exists, 0 when it does not (or
// cannot, as the host's exists() decides), minus the errno of any other failure.
int exists(const std::string& path, int dir_fd = AT_FDCWD);
// exists() with every error taken as "not there" (raising one is
// host::exists_or_raise).
inline bool exists_or_missing(const std::string& path) { return exists(path) == 1; }
// The same, answering whether it is a directory.
int is_dir(const std::string& path, int dir_fd = AT_FDCWD);

// An entry's own kind, following symbolic links or not: 1 or 0, or minus an
// errno. Uses the listing's type where it suffices, and stats otherwise.
int entry_is_dir(int dir_fd, const Entry& entry, bool follow_symlinks);
int entry_is_symlink(int dir_fd, const Entry& entry);

// The working directory's absolute path into `path`: 0 or an errno.
int current_directory(std::string& path);

// An absolute path normalised as text, as the host's os.path.normpath does:
// "." and empty parts dropped, ".." taking the part before it, two leading
// slashes (and only two) kept.
std::string normal_path(const std::string& absolute);

// An absolute path with every symbolic link resolved, as the host's
// os.path.realpath resolves it: components that do not exist are kept, ".."
// climbs the path resolved so far, and a loop leaves the rest unresolved.
// Iterative, so a chain of any length costs heap, not stack.
std::string real_path(const std::string& absolute);

// ASCII letters and digits.
inline bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A character of a plain name: ASCII letters and digits, '.', '_' and '-'.
// Such a name is one path component, and means nothing to a shell.
inline bool is_plain_name_char(char c) {
  return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-';
}

// The two ways korvi joins paths as text:
// a name below `parent`, a relative path from the working directory ("" stands
// for the working directory itself);
inline std::string join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}
// os.path.join of two parts: an absolute `name` replaces `path`, and no second
// slash follows a `path` that ends in one.
std::string posix_join(const std::string& path, const std::string& name);

}  // namespace korvi::files
