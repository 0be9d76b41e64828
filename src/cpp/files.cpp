#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvi::files {

namespace {

int stat_mode(int dir_fd, const std::string& path, bool follow, mode_t& mode) {
  struct stat st;
  if (::fstatat(dir_fd, path.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return errno;
  mode = st.st_mode;
  return 0;
}

// The answer of a stat-based test: the host treats a few errors as "no".
int test_mode(int dir_fd, const std::string& path, mode_t kind, bool any_kind) {
  mode_t mode = 0;
  int error = stat_mode(dir_fd, path, true, mode);
  if (error != 0) return is_ignored_error(error) ? 0 : -error;
  return any_kind || (mode & S_IFMT) == kind ? 1 : 0;
}

}  // namespace

int read_directory(int fd, std::vector<Entry>& entries) {
  // The kernel's records straight from the descriptor: no DIR stream, so no
  // copy of the descriptor and no extra stat per directory.
  struct Record {
    ino64_t ino;
    off64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[];
  };
  alignas(Record) char buffer[32768];
  for (;;) {
    ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    for (ssize_t at = 0; at < got;) {
      const Record* record = reinterpret_cast<const Record*>(buffer + at);
      at += record->reclen;
      const char* name = record->name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      entries.push_back(Entry{name, record->type});
    }
  }
}

int list_directory(const std::string& path, std::vector<Entry>& entries, int dir_fd) {
  int fd = ::openat(dir_fd, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = read_directory(fd, entries);
  ::close(fd);
  return error;
}

bool is_ignored_error(int error_number) {
  return error_number == ENOENT || error_number == ENOTDIR || error_number == EBADF ||
         error_number == ELOOP;
}

int exists(const std::string& path, int dir_fd) { return test_mode(dir_fd, path, 0, true); }

int is_dir(const std::string& path, int dir_fd) { return test_mode(dir_fd, path, S_IFDIR, false); }

int current_directory(std::string& path) {
  std::string buffer(4096, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return errno;
    buffer.resize(buffer.size() * 2);
  }
  path.assign(buffer.c_str());
  return 0;
}

int entry_is_dir(int dir_fd, const Entry& entry, bool follow_symlinks) {
  bool stat_needed = entry.type == DT_UNKNOWN || (follow_symlinks && entry.type == DT_LNK);
  if (!stat_needed) return entry.type == DT_DIR ? 1 : 0;
  mode_t mode = 0;
  int error = stat_mode(dir_fd, entry.name, follow_symlinks, mode);
  // An entry that vanished is no directory; other failures are the caller's.
  if (error == ENOENT) return 0;
  if (error != 0) return -error;
  return S_ISDIR(mode) ? 1 : 0;
}

int entry_is_symlink(int dir_fd, const Entry& entry) {
  if (entry.type != DT_UNKNOWN) return entry.type == DT_LNK ? 1 : 0;
  mode_t mode = 0;
  int error = stat_mode(dir_fd, entry.name, false, mode);
  if (error == ENOENT) return 0;
  if (error != 0) return -error;
  return S_ISLNK(mode) ? 1 : 0;
}

}  // namespace korvi::files
