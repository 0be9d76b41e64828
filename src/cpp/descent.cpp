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
  levels_.push_back(Level{Descriptor(top), "", id, {}, 0});
}

Descent::~Descent() { levels_.front().fd.release(); }

int Descent::list_top() { return list(levels_.front().fd.get(), levels_.front().entries); }

int Descent::descend(Descriptor fd, std::string name, const Identity& id) {
  const size_t mark = below_.size();
  below_ = join(below_, name);
  levels_.push_back(Level{std::move(fd), std::move(name), id, {}, 0, mark});
  if (int error = list(levels_.back().fd.get(), levels_.back().entries); error != 0) {
    drop_to(levels_.size() - 1);
    return error;
  }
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
  Identity id;
  if (up.is_open() && identify(up.get(), "", id) == 0 && id.same_file(parent.id)) {
    parent.fd = std::move(up);
    first_open_ = levels_.size() - 1;
    return 0;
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
    Descriptor opened(fd);
    if (fd < 0 || identify(fd, "", id) != 0 || !id.same_file(levels_[k].id)) return ENOENT;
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
