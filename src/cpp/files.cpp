/*
 * Wraps the Linux calls korvi uses on files: listings read as raw getdents64 records, identities
 * taken by statx, existence tests, and paths joined, normalised and resolved as text. Failures
 * come back as an errno, or as minus an errno where a positive result has its own meaning (a
 * descriptor, or 1 and 0). Descent opens levels with open_directory, checks them with identify and
 * lists them with read_directory. exists() and is_dir() share test_mode. real_path builds on
 * read_link, posix_join and normal_path.
 */
#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

namespace korvi::files {

namespace {

int stat_mode(int dir_fd, const std::string& path, bool follow, mode_t& mode) {
  struct stat st;
  // With `follow` false, a link answers for itself. On failure `mode` is left as it was.
  if (::fstatat(dir_fd, path.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return errno;
  mode = st.st_mode;
  return 0;
}

// The answer of a stat-based test: the host treats a few errors as "no".
int test_mode(int dir_fd, const std::string& path, mode_t kind, bool any_kind) {
  mode_t mode = 0;
  int error = stat_mode(dir_fd, path, true, mode);
  // For example ENOENT gives 0 (no), while EACCES gives -EACCES.
  if (error != 0) return is_ignored_error(error) ? 0 : -error;
  // exists() passes any_kind, so any stat that succeeds answers 1 and its kind of 0 is never
  // compared.
  return any_kind || (mode & S_IFMT) == kind ? 1 : 0;
}

}  // namespace

void Descriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int identify(int dir_fd, const char* name, Identity& id, mode_t* mode) {
  struct statx sx;
  // AT_EMPTY_PATH is set only for an empty name, so that statx describes dir_fd itself.
  // AT_NO_AUTOMOUNT leaves an automount point untriggered.
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  const unsigned wanted = STATX_TYPE | STATX_INO | STATX_MNT_ID | STATX_BTIME;
  if (::statx(dir_fd, name, flags, wanted, &sx) != 0) return errno;
  id.dev = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id.ino = sx.stx_ino;
  // stx_mask tells which fields the kernel filled. Those it did not fill stay 0 or false, and
  // same_file() then skips them.
  id.mount = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0;
  id.born = (sx.stx_mask & STATX_BTIME) != 0;
  id.born_sec = id.born ? sx.stx_btime.tv_sec : 0;
  id.born_nsec = id.born ? sx.stx_btime.tv_nsec : 0;
  if (mode != nullptr) *mode = sx.stx_mode & S_IFMT;
  return 0;
}

int open_directory(int dir_fd, const char* name) {
  int fd = ::openat(dir_fd, name,
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // The sign tells a descriptor from an error.
  return fd >= 0 ? fd : -errno;
}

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
  // Each getdents64 call fills this buffer with as many whole records as fit, so a large directory
  // takes several calls.
  alignas(Record) char buffer[32768];
  if (::lseek(fd, 0, SEEK_SET) < 0) return errno;
  for (;;) {
    ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got < 0) {
      // An interrupted call is retried; nothing was consumed.
      if (errno == EINTR) continue;
      return errno;
    }
    // 0 bytes read means the end of the directory.
    if (got == 0) return 0;
    for (ssize_t at = 0; at < got;) {
      const Record* record = reinterpret_cast<const Record*>(buffer + at);
      // The offset advances by the record's full length before the skip below, so skipping "." and
      // ".." cannot stall the walk.
      at += record->reclen;
      const char* name = record->name;
      // Only exactly "." and ".." are dropped; a name such as ".a" is kept.
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      entries.push_back(Entry{name, record->type});
    }
  }
}

int list_directory(const std::string& path, std::vector<Entry>& entries, int dir_fd) {
  // Unlike open_directory, a link at `path` is followed.
  Descriptor fd(::openat(dir_fd, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.is_open()) return errno;
  return read_directory(fd.get(), entries);
}

bool is_ignored_error(int error_number) {
  return error_number == ENOENT || error_number == ENOTDIR || error_number == EBADF ||
         error_number == ELOOP;
}

int exists(const std::string& path, int dir_fd) { return test_mode(dir_fd, path, 0, true); }

int is_dir(const std::string& path, int dir_fd) { return test_mode(dir_fd, path, S_IFDIR, false); }

int current_directory(std::string& path) {
  std::string buffer(4096, '\0');
  // ERANGE means the buffer is too short, so it doubles (4096, 8192, ...). Any other error ends
  // the call.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return errno;
    buffer.resize(buffer.size() * 2);
  }
  // Assigning from c_str() cuts the text at getcwd's terminating NUL.
  path.assign(buffer.c_str());
  return 0;
}

namespace {

// The target of the link at `path`, or nothing when it cannot be read.
std::optional<std::string> read_link(const std::string& path, off_t size_hint) {
  // The buffer is one byte longer than lstat's size. For example, a hint of 10 gives 11 bytes, and
  // a 10-byte target fits with room to spare.
  std::string target(static_cast<size_t>(size_hint > 0 ? size_hint : 255) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    // A result that fills the whole buffer may be cut short, so the buffer doubles and the link is
    // read again.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);  // it grew since lstat
  }
}

}  // namespace

std::string posix_join(const std::string& path, const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  if (path.empty() || path.back() == '/') return path + name;
  return path + "/" + name;
}

std::string normal_path(const std::string& path) {
  // "//a" keeps "//", while "///a" and "/a" get "/".
  std::string prefix = path.compare(0, 2, "//") == 0 && path.compare(0, 3, "///") != 0 ? "//" : "/";
  std::vector<std::string> parts;
  std::string::size_type at = 0;
  // `<=` lets the part after the last slash be read. Past the end, `at` exceeds the size and the
  // loop stops.
  while (at <= path.size()) {
    std::string::size_type slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." at the root drops nothing: "/.." gives "/".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = prefix;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::string real_path(const std::string& absolute) {
  // One frame per link being resolved: what is left of the text it is
  // resolving, and the link whose target that text is (empty for the path
  // given). A link maps to its resolved path, or to nothing while it is
  // being resolved, so meeting it again then is a loop.
  struct Frame {
    std::string rest;
    std::string link;
  };
  std::map<std::string, std::optional<std::string>> seen;
  std::vector<Frame> frames;
  std::string path;
  // A target that starts with "/" restarts from the root. A relative one continues from `path`,
  // which still holds the directory containing the link.
  auto enter = [&](std::string text, std::string link) {
    if (!text.empty() && text[0] == '/') {
      text.erase(0, 1);
      path = "/";
    }
    frames.push_back(Frame{std::move(text), std::move(link)});
  };
  enter(absolute, "");
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (frame.rest.empty()) {
      // The finished link is recorded as resolved to `path`, so later meetings reuse it.
      if (!frame.link.empty()) seen[frame.link] = path;
      frames.pop_back();
      continue;
    }
    std::string::size_type slash = frame.rest.find('/');
    std::string name = frame.rest.substr(0, slash);
    frame.rest = slash == std::string::npos ? "" : frame.rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      std::string::size_type cut = path.rfind('/');
      // A cut at 0 means the parent is the root: "/a" climbs to "/", and "/" stays "/".
      if (cut != std::string::npos) path = cut == 0 ? "/" : path.substr(0, cut);
      continue;
    }
    std::string candidate = posix_join(path, name);
    struct stat st;
    // A component that cannot be stat'ed, or is no link, is appended as text.
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      path = std::move(candidate);
      continue;
    }
    auto known = seen.find(candidate);
    if (known != seen.end()) {
      if (known->second) {
        path = *known->second;
        continue;
      }
      // A loop: what is resolved so far, then every frame's rest unresolved.
      std::string result = posix_join(candidate, frame.rest);
      // The frames below the top one are walked from the innermost outwards, each appending the
      // text it had left.
      for (size_t i = frames.size() - 1; i-- > 0;) result = posix_join(result, frames[i].rest);
      return normal_path(result);
    }
    std::optional<std::string> target = read_link(candidate, st.st_size);
    // A link that cannot be read stays as a plain component.
    if (!target) {
      path = std::move(candidate);
      continue;
    }
    // The link is marked in progress before its target is entered, so meeting it again inside that
    // target is caught as a loop.
    seen[candidate] = std::nullopt;
    enter(std::move(*target), std::move(candidate));
  }
  return normal_path(path);
}

int entry_is_dir(int dir_fd, const Entry& entry, bool follow_symlinks) {
  // Only an unknown type needs a stat, or a link when links are followed; otherwise the listing's
  // type answers.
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
  // Any known type from the listing answers directly; the stat below does not follow links.
  if (entry.type != DT_UNKNOWN) return entry.type == DT_LNK ? 1 : 0;
  mode_t mode = 0;
  int error = stat_mode(dir_fd, entry.name, false, mode);
  if (error == ENOENT) return 0;
  if (error != 0) return -error;
  return S_ISLNK(mode) ? 1 : 0;
}

}  // namespace korvi::files
