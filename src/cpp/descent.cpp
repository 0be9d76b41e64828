#include "descent.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace korvi::files {

namespace {

int list(int fd, std::vector<Entry>& entries) {
  int error = read_directory(fd, entries);
  return error == ENOENT ? 0 : error;
}

}  // namespace

Descent::Descent(int top, const Identity& id, size_t open_levels)
    : open_levels_(std::max<size_t>(open_levels, 1)) {
  levels_.push_back(Level{Descriptor(), "", id, {}, 0});
  // Only once the level is in place: were the push to throw, a descriptor
  // held by the level would close the caller's.
  levels_.front().fd.reset(top);
}

Descent::~Descent() { levels_.front().fd.release(); }

int Descent::list_top() { return list(levels_.front().fd.get(), levels_.front().entries); }

int Descent::descend(Descriptor fd, std::string name, const Identity& id) {
  // Everything that may throw comes before the walk changes.
  Level level{std::move(fd), std::move(name), id, {}, 0, below_.size()};
  if (int error = list(level.fd.get(), level.entries); error != 0) return error;
  std::string below = join(below_, level.name);
  levels_.push_back(std::move(level));
  below_.swap(below);
  close_beyond_budget();
  return 0;
}

void Descent::drop_to(size_t count) {
  below_.resize(levels_[count].mark);
  levels_.resize(count);
}

void Descent::close_beyond_budget() {
  if (levels_.size() - first_open_ > open_levels_) levels_[first_open_++].fd.reset();
}

int Descent::ascend(std::string& left) {
  Level child = std::move(levels_.back());
  drop_to(levels_.size() - 1);
  left = std::move(child.name);
  if (levels_.size() - 1 >= first_open_ || levels_.size() == 1) return 0;
  return reopen_parent(child, left);
}

// The level above `child` holds no descriptor. Through ".." of the child when
// it is still there; else by name from the top, level by level, each checked:
// a level that has gone ends the walk there, with everything below it.
int Descent::reopen_parent(Level& child, std::string& left) {
  Level& parent = levels_.back();
  Descriptor up(::openat(child.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // ENOENT: the child was removed, and has no ".." to climb through.
  if (!up.is_open() && errno != ENOENT) return errno;
  Identity id;
  if (up.is_open()) {
    if (int error = identify(up.get(), "", id); error != 0) return error;
    if (id.same_file(parent.id)) {
      parent.fd = std::move(up);
      first_open_ = levels_.size() - 1;
      return 0;
    }
    up.reset();  // the child was moved: ".." is no longer the level above
  }
  child.fd.reset();
  Descriptor held;  // the last level reopened below the top
  for (size_t k = 1; k < levels_.size(); ++k) {
    const int above = k == 1 ? levels_.front().fd.get() : held.get();
    int fd = open_directory(above, levels_[k].name.c_str());
    if (fd == -ENOENT) {
      // Removed by someone else: so is all of it below.
      std::string gone = std::move(levels_[k].name);
      drop_to(k);
      if (k > 1) levels_.back().fd = std::move(held);
      first_open_ = std::max<size_t>(levels_.size() - 1, 1);
      left = std::move(gone);
      return 0;
    }
    // A link or a file in its place: the level was moved away.
    if (fd == -ELOOP || fd == -ENOTDIR) return ENOENT;
    if (fd < 0) return -fd;
    Descriptor opened(fd);
    if (int error = identify(fd, "", id); error != 0) return error;
    // Another directory in its place: the level was moved away.
    if (!id.same_file(levels_[k].id)) return ENOENT;
    held = std::move(opened);
  }
  parent.fd = std::move(held);
  first_open_ = levels_.size() - 1;
  return 0;
}

std::string Descent::path(const std::string& top_path) const {
  if (below_.empty()) return top_path;
  return top_path.empty() ? below_ : top_path + "/" + below_;
}

}  // namespace korvi::files
