#include "removal_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "descent.hpp"
#include "files.hpp"

namespace korvi::removal {

namespace {

// Directories this close to a tree's top hand their subdirectories to the
// workers as tasks (each such directory holds its descriptor until they are
// done); deeper down one worker removes a whole subtree alone.
constexpr int kSplitDepth = 5;

// A directory entry being emptied away: a file is removed at once; a
// directory is opened, checked to be what the listing showed, and handed back
// to be emptied. Something gone already counts as removed.
struct Taken {
  enum class Kind { removed, directory, failed, replaced } kind = Kind::removed;
  int error = 0;
  files::Descriptor fd;
  files::Identity id;
};

Taken take(int dir_fd, const files::Entry& entry, const files::Identity& tree) {
  const char* name = entry.name.c_str();
  Taken taken;
  const auto failed = [&](int error) {
    taken.kind = Taken::Kind::failed;
    taken.error = error;
    return std::move(taken);
  };
  const int listed_dir = files::entry_is_dir(dir_fd, entry, false);
  if (listed_dir < 0) return failed(-listed_dir);
  files::Identity listed;
  bool is_dir = listed_dir == 1;
  if (is_dir) {
    mode_t mode = 0;
    int error = files::identify(dir_fd, name, listed, &mode);
    if (error == ENOENT) return taken;
    if (error != 0) return failed(error);
    is_dir = S_ISDIR(mode);
  }
  if (!is_dir) {
    if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) return failed(errno);
    return taken;
  }
  int fd = files::open_directory(dir_fd, name);
  if (fd == -ENOENT) return taken;
  if (fd == -ELOOP || fd == -ENOTDIR) {
    taken.kind = Taken::Kind::replaced;
    return taken;
  }
  if (fd < 0) return failed(-fd);
  taken.fd.reset(fd);
  if (int error = files::identify(fd, "", taken.id); error != 0) return failed(error);
  // What was opened, not what the name showed: opening an automount point
  // mounts something there.
  if (taken.id.other_mount(tree)) return failed(EXDEV);
  // Replaced since it was listed: never follow it out of the tree.
  taken.kind = taken.id.same_file(listed) ? Taken::Kind::directory : Taken::Kind::replaced;
  return taken;
}

void entry_failed(Schedule& schedule, const Node& node, const std::string& below,
                  const Taken& taken) {
  if (taken.kind == Taken::Kind::replaced) return schedule.refuse_link(node);
  schedule.fail_at(node, taken.error, below);
}

// Opens a tree's top as the host's tree removal opens it: a symbolic link,
// or anything replaced by one since it was looked at, is refused.
bool open_top(Schedule& schedule, Node& node) {
  mode_t mode = 0;
  int error = files::identify(node.holder.get(), node.name.c_str(), node.id, &mode);
  if (error == ENOENT) {
    node.gone = true;
    return false;
  }
  if (error != 0) {
    schedule.fail_at(node, error);
    return false;
  }
  if (S_ISLNK(mode)) {
    schedule.refuse_link(node);
    return false;
  }
  int fd = files::open_directory(node.holder.get(), node.name.c_str());
  if (fd == -ENOENT) {
    node.gone = true;
    return false;
  }
  if (fd == -ELOOP) {
    schedule.refuse_link(node);
    return false;
  }
  if (fd < 0) {
    schedule.fail_at(node, -fd);
    return false;
  }
  node.fd.reset(fd);
  files::Identity opened;
  if (error = files::identify(fd, "", opened); error != 0) {
    schedule.fail_at(node, error);
    return false;
  }
  if (!opened.same_file(node.id)) {
    schedule.refuse_link(node);
    return false;
  }
  node.tree = opened;
  return true;
}

// Removes the node's files and hands each subdirectory on: to the workers
// while few directories hold descriptors that way, else to this worker now.
void expand(Schedule& schedule, Node& node) {
  std::vector<files::Entry> entries;
  if (int error = files::read_directory(node.fd.get(), entries); error != 0 && error != ENOENT) {
    schedule.fail_at(node, error);
  }
  for (const files::Entry& entry : entries) {
    if (schedule.stopped()) break;
    Taken taken = take(node.fd.get(), entry, node.tree);
    if (taken.kind == Taken::Kind::removed) continue;
    if (taken.kind != Taken::Kind::directory) return entry_failed(schedule, node, entry.name, taken);
    Node& child = schedule.add_child(node, entry.name, std::move(taken.fd), taken.id);
    if (!schedule.hand_on(child, kSplitDepth)) run(schedule, child);
  }
}

// Everything below the node's open directory, depth first, by one worker.
void remove_below(Schedule& schedule, Node& node) {
  files::Descent descent(node.fd.get(), node.id, schedule.budget.open_levels);
  if (int error = descent.list_top(); error != 0) return schedule.fail_at(node, error);
  for (;;) {
    if (schedule.stopped()) return;
    files::Descent::Level& level = descent.current();
    if (level.next == level.entries.size()) {
      if (descent.depth() == 0) return;
      std::string left;
      if (int error = descent.ascend(left); error != 0) {
        return schedule.fail_at(node, error, descent.path(""));
      }
      if (::unlinkat(descent.fd(), left.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return schedule.fail_at(node, errno, files::join(descent.path(""), left));
      }
      continue;
    }
    const files::Entry& entry = level.entries[level.next++];
    Taken taken = take(descent.fd(), entry, node.tree);
    if (taken.kind == Taken::Kind::removed) continue;
    const auto below = [&] { return files::join(descent.path(""), entry.name); };
    if (taken.kind != Taken::Kind::directory) return entry_failed(schedule, node, below(), taken);
    if (int error = descent.descend(std::move(taken.fd), entry.name, taken.id); error != 0) {
      return schedule.fail_at(node, error, below());
    }
  }
}

}  // namespace

void run(Schedule& schedule, Node& node) noexcept {
  try {
    if (!schedule.stopped() && (node.parent != nullptr || open_top(schedule, node))) {
      if (node.split) {
        expand(schedule, node);
      } else {
        remove_below(schedule, node);
      }
    }
  } catch (...) {
    schedule.fail_with_exception(node);
  }
  schedule.release(node);
}

}  // namespace korvi::removal
