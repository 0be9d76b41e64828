#include "clean.hpp"

// Python.h first, as it asks.
#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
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

// Ctrl-C is honoured between slices of the search: a large tree takes a while.
void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// The trees that clean removes, on the workers: what it submitted, and how
// the host would name each tree in an error (a str, or a Path from the search).
class Trees {
 public:
  // How an error names a tree: by a str of its path, as the host's tree
  // removal is given a named tree, or by a Path, as the host's search yields one.
  enum class Named { by_text, by_path_object };

  explicit Trees(const removal::Budget& budget) : remover_(budget) {}

  void remove(int dir_fd, const std::string& name, const std::string& path, Named named) {
    paths_.push_back(path);
    named_.push_back(named);
    remover_.submit(dir_fd, name, path);
  }

  bool failed() const { return remover_.failed(); }

  // What a thread that outlives the interpreter runs before it waits for the
  // end: no removal starts after it.
  const std::function<void()>& stop() const { return stop_; }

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
      host::raise_os_error(failure.error_number, named_[failure.job] == Named::by_path_object
                                                     ? path_object(path)
                                                     : py::object(host::decode_path(path)));
    }
    host::raise_os_error(failure.error_number, failure.path);
  }

  removal::Remover remover_;
  const std::function<void()> stop_ = [this] { remover_.abandon(); };
  std::vector<std::string> paths_;
  std::vector<Named> named_;
};

// Removes the tree `name` of the project root when it exists (links followed
// for the test, as the host's exists() does), and waits for it: the trees of
// one step go one after the other, each on all the workers.
void remove_tree_if_exists(Trees& trees, int root, const std::string& name) {
  int found = files::exists(name, root);
  if (found < 0) host::raise_os_error(-found, name);
  if (found == 1) {
    trees.remove(root, name, name, Trees::Named::by_text);
    trees.settle(0);
  }
}

// The search gives up the GIL while it walks, and takes it back between
// slices of this length to run the signal handlers (Ctrl-C) and to let the
// caller act.
constexpr std::chrono::milliseconds kSearchSlice{50};

// A failure met without the GIL: an errno and the path it names, raised once
// the GIL is back. EINTR is no failure: the call is made again once the
// signal handlers have run, as the host does.
struct Fault {
  int error_number = 0;
  std::string path;
};

// What a visitor makes of the directory the search stands in, without the
// GIL: nothing more to do, a fault, or a call for `act` (with the GIL) before
// the search goes on.
struct Look {
  enum class Next { go_on, act, fault };
  Next next = Next::go_on;
  Fault fault{};
  static Look go_on() { return Look{}; }
  static Look act_first() { return Look{Next::act, Fault{}}; }
  static Look fail(int error_number, std::string path) {
    return Look{Next::fault, Fault{error_number, std::move(path)}};
  }
};

// What a recursive search of the host sees of one directory: the walk stands
// in it, open and listed; descent.path("") is its path from the root ("" for
// the root itself). `look` runs without the GIL and may shorten the listing
// before the search goes into what it lists; `act` runs with it, where `look`
// asks for it.
using LookAt = std::function<Look(files::Descent& descent)>;
using Act = std::function<void(files::Descent& descent)>;

// Every directory below the root open at `root`, the root first, as the
// host's recursive search visits them: parents before children, in listing
// order, real directories only (never a link), passing over what may not be
// read. By descriptors from the root, so a directory swapped for a link on
// the way leads nowhere, and a tree of any depth costs a few descriptors.
// Plain C++: it never touches a Python object, so that it runs without the
// GIL; each step it cannot take is left for the next call to take again.
class Search {
 public:
  // Why walk() returned.
  enum class Stop { slice_over, act, interrupted, fault, done };

  Search(int root, size_t open_levels) : root_(root), open_levels_(open_levels) {}

  // Walks on, looking at each directory it reaches, until `look` asks for
  // `act`, a fault or an EINTR, the end, or `until`. After `act` or EINTR
  // the next call goes on from the same place, taking again the step that
  // was interrupted.
  Stop walk(const LookAt& look, std::chrono::steady_clock::time_point until) {
    for (;;) {
      if (looking_) {
        Look seen = look(*descent_);
        if (seen.next == Look::Next::fault) {
          if (seen.fault.error_number == EINTR) return Stop::interrupted;
          return failed(std::move(seen.fault));
        }
        looking_ = false;
        if (seen.next == Look::Next::act) return Stop::act;
      }
      if (std::chrono::steady_clock::now() >= until) return Stop::slice_over;
      int error = descent_ ? step() : start();
      if (error == EINTR) return Stop::interrupted;
      if (error != 0) return Stop::fault;
      if (done_) return Stop::done;
    }
  }

  files::Descent& descent() { return *descent_; }
  const Fault& fault() const { return fault_; }

 private:
  Stop failed(Fault fault) {
    fault_ = std::move(fault);
    return Stop::fault;
  }

  // A fault to raise for `error` on `path`: EINTR is handed back as it is.
  int fail(int error, std::string path) {
    if (error != EINTR) fault_ = Fault{error, std::move(path)};
    return error;
  }

  // Opens and lists the root: 0 (the search then looks at it, or is done
  // where it may not be read), or an errno.
  int start() {
    files::Identity id;
    if (int error = files::identify(root_, "", id); error != 0) return fail(error, ".");
    descent_.emplace(root_, id, open_levels_);
    if (int error = descent_->list_top(); error != 0) {
      descent_.reset();
      if (!files::is_permission_error(error)) return fail(error, ".");
      done_ = true;
      return 0;
    }
    looking_ = true;
    return 0;
  }

  // Takes one step: an entry passed over, a climb back, or a directory
  // entered (which the search then looks at). 0 or an errno.
  int step() {
    files::Descent& descent = *descent_;
    files::Descent::Level& level = descent.current();
    if (level.next == level.entries.size()) {
      if (descent.depth() == 0) {
        done_ = true;
        return 0;
      }
      std::string left;
      if (int error = descent.ascend(left); error != 0) {
        return fail(error, search_path(descent.path("")));
      }
      return 0;
    }
    const files::Entry& entry = level.entries[level.next];
    const auto entry_path = [&] { return files::join(descent.path(""), entry.name); };
    int is_dir = files::entry_is_dir(descent.fd(), entry, true);
    int is_link = is_dir == 1 ? files::entry_is_symlink(descent.fd(), entry) : 0;
    for (int answer : {is_dir, is_link}) {
      if (answer >= 0 || files::is_ignored_error(-answer)) continue;
      // A permission error on an entry ends the listing there.
      if (files::is_permission_error(-answer)) {
        level.next = level.entries.size();
        return 0;
      }
      return fail(-answer, entry_path());
    }
    if (is_dir != 1 || is_link != 0) {
      ++level.next;
      return 0;
    }
    int fd = files::open_directory(descent.fd(), entry.name.c_str());
    if (fd == -EINTR) return EINTR;
    // Gone, or no longer a directory since the listing: passed over.
    if (fd == -ENOENT || fd == -ELOOP || fd == -ENOTDIR || files::is_permission_error(-fd)) {
      ++level.next;
      return 0;
    }
    if (fd < 0) return fail(-fd, entry_path());
    files::Descriptor opened(fd);
    files::Identity sub;
    if (int error = files::identify(fd, "", sub); error != 0) return fail(error, entry_path());
    const std::string name = entry.name;
    ++level.next;
    if (int error = descent.descend(std::move(opened), name, sub); error != 0) {
      // Back where it was: the entry is taken again after an EINTR.
      if (error == EINTR) --descent.current().next;
      if (error == EINTR || !files::is_permission_error(error)) {
        return fail(error, files::join(descent.path(""), name));
      }
      return 0;
    }
    looking_ = true;
    return 0;
  }

  int root_;
  size_t open_levels_;
  std::optional<files::Descent> descent_;
  bool looking_ = false;  // standing in a directory that `look` has not seen
  bool done_ = false;
  Fault fault_;
};

// Runs a search of the root to its end with the GIL released, in slices:
// between them the signal handlers run (a KeyboardInterrupt goes on from
// here), `act` runs where `look` asked for it, and a fault is raised.
// `at_exit` ends what the caller started, for a thread that outlives the
// interpreter (gil::without_gil).
void search(int root, size_t open_levels, const LookAt& look, const Act& act,
            const std::function<void()>& at_exit) {
  Search walk(root, open_levels);
  for (;;) {
    const Search::Stop stop = gil::without_gil(
        [&] { return walk.walk(look, std::chrono::steady_clock::now() + kSearchSlice); },
        at_exit);
    check_signals();
    switch (stop) {
      case Search::Stop::done:
        return;
      case Search::Stop::fault:
        host::raise_os_error(walk.fault().error_number, walk.fault().path);
      case Search::Stop::act:
        act(walk.descent());
        break;
      case Search::Stop::slice_over:
      case Search::Stop::interrupted:
        break;
    }
  }
}

// Every "__pycache__" at any depth, parents before children: each is
// removed (on the workers, a few at a time) before its parent's listing is
// searched, and the search never enters one.
void remove_pycache_dirs(Trees& trees, int root, const removal::Budget& budget) {
  const LookAt look = [&](files::Descent& descent) {
    if (trees.failed()) return Look::act_first();
    int found = files::exists("__pycache__", descent.fd());
    if (found < 0 && !files::is_permission_error(-found)) {
      return Look::fail(-found, files::join(descent.path(""), "__pycache__"));
    }
    return found == 1 ? Look::act_first() : Look::go_on();
  };
  const Act act = [&](files::Descent& descent) {
    if (trees.failed()) trees.settle(0);
    trees.settle(budget.trees_at_once - 1);
    trees.remove(descent.fd(), "__pycache__", files::join(descent.path(""), "__pycache__"),
                 Trees::Named::by_path_object);
    // It may still be listed while the workers remove it.
    std::erase_if(descent.current().entries,
                  [](const files::Entry& entry) { return entry.name == "__pycache__"; });
  };
  search(root, budget.open_levels, look, act, trees.stop());
}

// Every ".pyc" name, unlinked as a file, in the search's order. One that is
// gone already counts as removed.
void remove_pyc_files(int root, const removal::Budget& budget) {
  const LookAt look = [](files::Descent& descent) {
    for (const files::Entry& entry : descent.current().entries) {
      if (!entry.name.ends_with(".pyc")) continue;
      if (::unlinkat(descent.fd(), entry.name.c_str(), 0) != 0 && errno != ENOENT) {
        return Look::fail(errno, files::join(descent.path(""), entry.name));
      }
    }
    return Look::go_on();
  };
  search(root, budget.open_levels, look, {}, {});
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
