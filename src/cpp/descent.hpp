// A walk down a directory tree by descriptors: the chain of directories from a
// top to the one being read, each with its listing. Only the deepest few levels
// hold a descriptor, so a tree of any depth costs a bounded number; climbing
// back to a closed level reopens it through ".." of the level below and checks
// that it is the directory that was left (Identity: device, inode, mount and
// birth time, so that a directory made since under the same inode number is
// not taken for it). Nothing is opened by path, so a directory swapped for a
// link while korvi works leads nowhere. Plain C++: failures come back as
// errno values; an exception (an allocation that failed) leaves the walk as it
// was before the call, and closes no descriptor but the one handed to
// descend(): never the caller's top.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "files.hpp"

namespace korvi::files {

class Descent {
 public:
  struct Level {
    Descriptor fd;      // closed for the levels above the deepest few
    std::string name;   // in the level above; empty for the top
    Identity id;
    std::vector<Entry> entries;
    size_t next = 0;    // the next entry to visit
    size_t mark = 0;    // the length of the path below the top, above this level
  };

  // Starts at the directory open at `top`, which stays the caller's. At most
  // `open_levels` (at least one) levels below it hold a descriptor at once.
  Descent(int top, const Identity& id, size_t open_levels);
  Descent(const Descent&) = delete;
  Descent& operator=(const Descent&) = delete;
  ~Descent();

  // Reads the top's listing: 0 or an errno. A directory removed while it is
  // read lists as empty, here and in descend().
  int list_top();
  Level& current() { return levels_.back(); }
  int fd() const { return levels_.back().fd.get(); }
  // Levels below the top: 0 at the top.
  size_t depth() const { return levels_.size() - 1; }
  // Goes down into the directory `fd` (opened below the current level, as
  // `name`, and checked to be `id`) and reads its listing: 0, or the errno of
  // the listing, after which the walk is back where it was.
  int descend(Descriptor fd, std::string name, const Identity& id);
  // Climbs back to the level above, which holds `left`, the directory just
  // left, and is open again. When that directory has gone, the levels gone
  // with it are left too, and `left` names the highest of them. Returns 0;
  // ENOENT when a level above was moved away or replaced (it is then never
  // touched again); or the errno of reopening a level (EMFILE, ENOMEM,
  // EACCES, EIO...). After an error the walk stands at a level that holds no
  // descriptor, and must end.
  int ascend(std::string& left);
  // `top_path` joined with the names down to the current level ("" stands
  // for the working directory).
  std::string path(const std::string& top_path) const;

 private:
  void close_beyond_budget();
  int reopen_parent(Level& child, std::string& left);

  void drop_to(size_t count);

  std::vector<Level> levels_;
  std::string below_;  // the names from the top down to the current level
  size_t open_levels_;
  size_t first_open_ = 1;  // levels 1 .. first_open_-1 hold no descriptor
};

}  // namespace korvi::files
