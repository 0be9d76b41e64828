#include "clean.hpp"

// Python.h first, as it asks.
#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "descent.hpp"
#include "files.hpp"
#include "gil.hpp"
#include "host.hpp"
#include "removal.hpp"

namespace korvi::clean {

namespace py = pybind11;

namespace {

// Removed whole when present, in this order.
constexpr const char* kDirsToRemove[] = {"build", "dist", ".venv", "wheelhouse"};
// Directory trees matched at the top of the working directory alone ("*" + suffix).
constexpr const char* kTopLevelSuffixes[] = {".egg-info", ".build", ".dist"};

bool is_permission_error(int error_number) {
  return error_number == EACCES || error_number == EPERM;
}

// The host's os functions report a path object by its text; only the tree
// removal's directory listing keeps the object it was given (a Path).
py::object path_object(const std::string& path) {
  return py::module_::import("pathlib").attr("Path")(host::decode_path(path));
}

// The working directory in errors of the search.
std::string search_path(const std::string& dir) { return dir.empty() ? "." : dir; }

[[noreturn]] void refuse_symlink() {
  host::raise(PyExc_OSError, "Cannot call rmtree on a symbolic link");
}

// Ctrl-C is honoured between directories: a large tree takes a while.
void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// The trees that clean removes, on the workers: what it submitted, and how
// the host would name each tree in an error (a str, or a Path from the search).
class Trees {
 public:
  explicit Trees(const removal::Budget& budget) : remover_(budget) {}

  void remove(int dir_fd, const std::string& name, const std::string& path, bool as_path) {
    paths_.push_back(path);
    path_objects_.push_back(as_path);
    remover_.submit(dir_fd, name, path);
  }

  bool failed() const { return remover_.failed(); }

  // Waits, without the GIL, until at most `running` trees are still under
  // way; then raises the first failure, if any. Ctrl-C is honoured while
  // waiting: no removal starts after it, and it goes on once the workers
  // have stopped, or after a short wait for them.
  void settle(size_t running) {
    // Asked only where no worker could start and this thread removes.
    const std::function<bool()> interrupted = [this] {
      gil::WithGil gil(stop_);
      return PyErr_CheckSignals() != 0;
    };
    for (;;) {
      bool done = gil::without_gil([&] { return remover_.wait(running, 50, interrupted); }, stop_);
      if (PyErr_Occurred() != nullptr || PyErr_CheckSignals() != 0) {
        py::error_already_set interrupt;
        halt();
        throw interrupt;
      }
      if (done) break;
    }
    if (remover_.failed()) {
      halt();
      raise_failure();
    }
  }

  // An error of the search itself: the removals stop, and the first error is
  // raised, which is a removal's when one failed before.
  [[noreturn]] void fail_with(py::error_already_set& error) {
    halt();
    if (remover_.failed() && error.matches(PyExc_OSError)) raise_failure();
    throw error;
  }

 private:
  void halt() {
    gil::without_gil([this] { remover_.halt(); }, stop_);
  }

  [[noreturn]] void raise_failure() {
    const removal::Failure failure = remover_.failure();
    if (failure.symlink) refuse_symlink();
    if (failure.name == removal::Failure::Name::top) {
      const std::string& path = paths_[failure.job];
      host::raise_os_error(failure.error_number, path_objects_[failure.job]
                                                     ? path_object(path)
                                                     : py::object(host::decode_path(path)));
    }
    host::raise_os_error(failure.error_number, failure.path);
  }

  removal::Remover remover_;
  // What a thread that outlives the interpreter does before it waits for the
  // end: no removal starts after it.
  const std::function<void()> stop_ = [this] { remover_.stop(); };
  std::vector<std::string> paths_;
  std::vector<bool> path_objects_;
};

// Removes the tree `name` of the project root when it exists (links followed
// for the test, as the host's exists() does), and waits for it: the trees of
// one step go one after the other, each on all the workers.
void remove_tree_if_exists(Trees& trees, int root, const std::string& name) {
  int found = files::exists(name, root);
  if (found < 0) host::raise_os_error(-found, name);
  if (found == 1) {
    trees.remove(root, name, name, false);
    trees.settle(0);
  }
}

// What a recursive search of the host sees of one directory: the walk stands
// in it, open and listed; descent.path("") is its path from the root ("" for
// the root itself). The visitor may shorten its listing before the search goes
// into what it lists.
using Visit = std::function<void(files::Descent& descent)>;

// Every directory below the root open at `root`, the root first, as the
// host's recursive search visits them: parents before children, in listing
// order, real directories only (never a link), passing over what may not be
// read. By descriptors from the root, so a directory swapped for a link on
// the way leads nowhere, and a tree of any depth costs a few descriptors.
void search(int root, size_t open_levels, const Visit& visit) {
  files::Identity id;
  if (int error = files::identify(root, "", id); error != 0) host::raise_os_error(error, ".");
  files::Descent descent(root, id, open_levels);
  if (int error = descent.list_top(); error != 0) {
    if (is_permission_error(error)) return;
    host::raise_os_error(error, ".");
  }
  check_signals();
  visit(descent);
  for (;;) {
    files::Descent::Level& level = descent.current();
    if (level.next == level.entries.size()) {
      if (descent.depth() == 0) return;
      std::string left;
      if (int error = descent.ascend(left); error != 0) {
        host::raise_os_error(error, search_path(descent.path("")));
      }
      continue;
    }
    const files::Entry& entry = level.entries[level.next++];
    const auto entry_path = [&] { return files::join(descent.path(""), entry.name); };
    int is_dir = files::entry_is_dir(descent.fd(), entry, true);
    int is_link = is_dir == 1 ? files::entry_is_symlink(descent.fd(), entry) : 0;
    for (int answer : {is_dir, is_link}) {
      if (answer >= 0 || files::is_ignored_error(-answer)) continue;
      // A permission error on an entry ends the listing there.
      if (is_permission_error(-answer)) {
        level.next = level.entries.size();
        break;
      }
      host::raise_os_error(-answer, entry_path());
    }
    if (is_dir != 1 || is_link != 0) continue;
    int fd = files::open_directory(descent.fd(), entry.name.c_str());
    // Gone, or no longer a directory since the listing: passed over.
    if (fd == -ENOENT || fd == -ELOOP || fd == -ENOTDIR || is_permission_error(-fd)) continue;
    if (fd < 0) host::raise_os_error(-fd, entry_path());
    files::Descriptor opened(fd);
    files::Identity sub;
    if (int error = files::identify(fd, "", sub); error != 0) {
      host::raise_os_error(error, entry_path());
    }
    const std::string name = entry.name;
    if (int error = descent.descend(std::move(opened), name, sub); error != 0) {
      if (is_permission_error(error)) continue;
      host::raise_os_error(error, files::join(descent.path(""), name));
    }
    check_signals();
    visit(descent);
  }
}

// Every "__pycache__" at any depth, parents before children: each is
// removed (on the workers, a few at a time) before its parent's listing is
// searched, and the search never enters one.
void remove_pycache_dirs(Trees& trees, int root, const removal::Budget& budget) {
  search(root, budget.open_levels, [&](files::Descent& descent) {
    if (trees.failed()) trees.settle(0);
    files::Descent::Level& level = descent.current();
    int found = files::exists("__pycache__", level.fd.get());
    if (found < 0 && !is_permission_error(-found)) {
      host::raise_os_error(-found, files::join(descent.path(""), "__pycache__"));
    }
    if (found != 1) return;
    trees.settle(budget.trees_at_once - 1);
    trees.remove(level.fd.get(), "__pycache__", files::join(descent.path(""), "__pycache__"),
                 true);
    // It may still be listed while the workers remove it.
    std::erase_if(level.entries,
                  [](const files::Entry& entry) { return entry.name == "__pycache__"; });
  });
}

// Every ".pyc" name, unlinked as a file, in the search's order. One that is
// gone already counts as removed.
void remove_pyc_files(int root, const removal::Budget& budget) {
  search(root, budget.open_levels, [&](files::Descent& descent) {
    for (const files::Entry& entry : descent.current().entries) {
      if (!entry.name.ends_with(".pyc")) continue;
      if (::unlinkat(descent.fd(), entry.name.c_str(), 0) != 0 && errno != ENOENT) {
        host::raise_os_error(errno, files::join(descent.path(""), entry.name));
      }
    }
  });
}

// Names at the top of the project root ending in `suffix`, in listing order,
// leaving out those that begin with a dot. An unreadable directory has none.
std::vector<std::string> top_level_matches(int root, const std::string& suffix) {
  std::vector<files::Entry> entries;
  std::vector<std::string> names;
  if (files::list_directory(".", entries, root) != 0) return names;
  for (const files::Entry& entry : entries) {
    if (entry.name[0] != '.' && entry.name.ends_with(suffix)) names.push_back(entry.name);
  }
  return names;
}

}  // namespace

void clean() {
  host::print_out(py::str("Cleaning build artifacts..."));
  const removal::Budget budget = removal::budget();
  Trees trees(budget);
  files::Descriptor root(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.is_open()) host::raise_os_error(errno, ".");
  for (const char* dir : kDirsToRemove) remove_tree_if_exists(trees, root.get(), dir);
  for (const char* suffix : kTopLevelSuffixes) {
    for (const std::string& name : top_level_matches(root.get(), suffix)) {
      remove_tree_if_exists(trees, root.get(), name);
    }
  }
  try {
    remove_pycache_dirs(trees, root.get(), budget);
  } catch (py::error_already_set& error) {
    trees.fail_with(error);
  }
  trees.settle(0);
  remove_pyc_files(root.get(), budget);
  host::print_out(py::str("Clean complete"));
}

}  // namespace korvi::clean
