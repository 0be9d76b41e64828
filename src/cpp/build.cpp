#include "build.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "files.hpp"
#include "host.hpp"
#include "removal.hpp"

namespace korvi::build {

namespace {

// Removed whole when present, in this order.
constexpr const char* kDirsToRemove[] = {"build", "dist", ".venv", "wheelhouse"};
// Directory trees matched at the top of the working directory alone ("*" + suffix).
constexpr const char* kTopLevelSuffixes[] = {".egg-info", ".build", ".dist"};
constexpr const char* kDistDir = "dist";
// The caches are small and many: a few are removed at once while the search
// goes on.
constexpr size_t kCachesAtOnce = 8;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { close(); }
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_permission_error(int error_number) {
  return error_number == EACCES || error_number == EPERM;
}

// The host's os functions report a path object by its text; only the tree
// removal's directory listing keeps the object it was given (a Path).
py::object path_object(const std::string& path) {
  return py::module_::import("pathlib").attr("Path")(host::decode_path(path));
}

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
  Trees() : remover_(removal::default_threads()) {}

  void remove(const std::string& path, bool as_path) {
    paths_.push_back(path);
    path_objects_.push_back(as_path);
    remover_.submit(path);
  }

  bool failed() const { return remover_.failed(); }

  // Waits, without the GIL, until at most `running` trees are still under
  // way; then raises the first failure, if any. Ctrl-C is honoured while
  // waiting: no removal starts after it, and it goes on once the workers
  // have stopped.
  void settle(size_t running) {
    for (;;) {
      bool done;
      {
        py::gil_scoped_release nogil;
        done = remover_.wait(running, 50);
      }
      if (PyErr_CheckSignals() != 0) {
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
    remover_.stop();
    py::gil_scoped_release nogil;
    remover_.wait(0, -1);
  }

  [[noreturn]] void raise_failure() {
    const removal::Failure failure = remover_.failure();
    if (failure.symlink) refuse_symlink();
    switch (failure.name) {
      case removal::Failure::Name::none:
        host::raise_os_error(failure.error_number, py::none());
      case removal::Failure::Name::top: {
        const std::string& path = paths_[failure.job];
        host::raise_os_error(failure.error_number, path_objects_[failure.job]
                                                       ? path_object(path)
                                                       : py::object(host::decode_path(path)));
      }
      case removal::Failure::Name::text:
        break;
    }
    host::raise_os_error(failure.error_number, failure.text);
  }

  removal::Remover remover_;
  std::vector<std::string> paths_;
  std::vector<bool> path_objects_;
};

// Removes `path` as a tree when it exists (links followed for the test, as
// the host's exists() does), and waits for it: the trees of one step go one
// after the other, each on all the workers.
void remove_tree_if_exists(Trees& trees, const std::string& path) {
  int found = files::exists(path);
  if (found < 0) host::raise_os_error(-found, path);
  if (found == 1) {
    trees.remove(path, false);
    trees.settle(0);
  }
}

// The subdirectories of `dir` that a recursive search descends into: real
// directories, never symbolic links to one. A permission error on an entry
// ends the list there. `fd` is `dir` opened, `entries` its listing.
std::vector<std::string> subdirectories(int fd, const std::string& dir,
                                        const std::vector<files::Entry>& entries) {
  std::vector<std::string> found;
  const std::string where = search_path(dir);
  for (const files::Entry& entry : entries) {
    int is_dir = files::entry_is_dir(fd, entry, true);
    if (is_dir < 0 && !files::is_ignored_error(-is_dir)) {
      if (is_permission_error(-is_dir)) break;
      host::raise_os_error(-is_dir, where + "/" + entry.name);
    }
    if (is_dir != 1) continue;
    int is_link = files::entry_is_symlink(fd, entry);
    if (is_link < 0) {
      if (is_permission_error(-is_link)) break;
      host::raise_os_error(-is_link, where + "/" + entry.name);
    }
    if (is_link == 0) found.push_back(files::join(dir, entry.name));
  }
  return found;
}

// `dir` opened and read for a recursive search; -1 when it may not be read,
// which the search passes over.
int open_for_search(const std::string& dir, std::vector<files::Entry>& entries) {
  const std::string where = search_path(dir);
  int fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int error = fd < 0 ? errno : files::read_directory(fd, entries);
  if (error == 0) return fd;
  if (fd >= 0) ::close(fd);
  if (is_permission_error(error)) return -1;
  host::raise_os_error(error, where);
}

// The ".pyc" names of one directory, in listing order.
struct PycFiles {
  std::string dir;
  std::vector<std::string> names;
};

// Every "__pycache__" at any depth, parents before children: each is
// removed (on the workers, a few at a time) before its parent's listing is
// read, and the search never enters one. False when a removal failed.
//
// The search for ".pyc" files that follows would read the same directories
// in the same order and find what these listings show (the caches are gone
// by then, and nothing else changed), so their names are noted on the way
// for it instead of walking the tree twice.
bool remove_pycache_dirs(Trees& trees, const std::string& dir, std::vector<PycFiles>& pyc_files) {
  check_signals();
  if (trees.failed()) return false;
  const std::string candidate = files::join(dir, "__pycache__");
  int found = files::exists(candidate);
  bool removing = false;
  if (found == 1) {
    trees.settle(kCachesAtOnce - 1);
    trees.remove(candidate, true);
    removing = true;
  } else if (found < 0 && !is_permission_error(-found)) {
    host::raise_os_error(-found, candidate);
  }
  std::vector<files::Entry> entries;
  Descriptor fd(open_for_search(dir, entries));
  if (fd.get() < 0) return true;
  if (removing) {
    // It may still be listed while the workers remove it.
    std::erase_if(entries, [](const files::Entry& entry) { return entry.name == "__pycache__"; });
  }
  PycFiles here{dir, {}};
  for (const files::Entry& entry : entries) {
    if (ends_with(entry.name, ".pyc")) here.names.push_back(entry.name);
  }
  if (!here.names.empty()) pyc_files.push_back(std::move(here));
  std::vector<std::string> subdirs = subdirectories(fd.get(), dir, entries);
  fd.close();
  for (const std::string& sub : subdirs) {
    if (!remove_pycache_dirs(trees, sub, pyc_files)) return false;
  }
  return true;
}

// Every ".pyc" name noted above, unlinked as a file, in the search's order.
void remove_pyc_files(const std::vector<PycFiles>& pyc_files) {
  for (const PycFiles& group : pyc_files) {
    check_signals();
    for (const std::string& name : group.names) {
      const std::string path = files::join(group.dir, name);
      if (::unlink(path.c_str()) != 0) host::raise_os_error(errno, path);
    }
  }
}

// Names at the top of the working directory ending in `suffix`, in listing
// order, leaving out those that begin with a dot. An unreadable directory
// has none.
std::vector<std::string> top_level_matches(const std::string& suffix) {
  std::vector<files::Entry> entries;
  std::vector<std::string> names;
  if (files::list_directory(".", entries) != 0) return names;
  for (const files::Entry& entry : entries) {
    if (entry.name[0] != '.' && ends_with(entry.name, suffix)) names.push_back(entry.name);
  }
  return names;
}

// `glob` is imported when the unit's attribute is first read, not at start-up:
// only a Python caller reads it (clean walks the tree in C++). dir() lists it
// as before; once read it is an ordinary attribute.
void bind_lazy_glob(py::module_& m) {
  py::handle unit = m;
  m.def("__getattr__", [unit](py::str name) -> py::object {
    if (name.equal(py::str("glob"))) {
      py::object glob = py::module_::import("glob");
      unit.attr("glob") = glob;
      return glob;
    }
    // The message the host gives for a missing module attribute.
    py::dict names = unit.attr("__dict__");
    py::object unit_name = py::none();
    if (names.contains("__name__")) unit_name = names["__name__"];
    if (py::isinstance<py::str>(unit_name)) {
      PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'", unit_name.ptr(),
                   name.ptr());
    } else {
      PyErr_Format(PyExc_AttributeError, "module has no attribute '%U'", name.ptr());
    }
    throw py::error_already_set();
  });
  m.def("__dir__", [unit]() {
    py::dict names = unit.attr("__dict__");
    py::list listed(names.attr("keys")());
    if (!names.contains("glob")) listed.append("glob");
    return listed;
  });
}

}  // namespace

void build_sdist(venv::VirtualEnvironment& venv) {
  if (!venv.exists()) {
    host::print_err(py::str("Error: Virtual environment not found. Run 'korvi requirements' first."));
    host::exit(1);
  }
  if (::mkdir(kDistDir, 0777) != 0) {
    int error = errno;
    if (files::is_dir(kDistDir) != 1) host::raise_os_error(error, kDistDir);
  }
  host::print_out(py::str("Building sdist..."));
  host::flush_both();
  py::object result = venv.run({"-um", "build", "--sdist"});
  if (result.attr("returncode").cast<int>() != 0) {
    host::raise(PyExc_RuntimeError, "sdist build failed");
  }
  host::print_out(py::str("sdist built successfully"));
}

void clean() {
  host::print_out(py::str("Cleaning build artifacts..."));
  Trees trees;
  for (const char* dir : kDirsToRemove) remove_tree_if_exists(trees, dir);
  for (const char* suffix : kTopLevelSuffixes) {
    for (const std::string& name : top_level_matches(suffix)) remove_tree_if_exists(trees, name);
  }
  std::vector<PycFiles> pyc_files;
  try {
    remove_pycache_dirs(trees, "", pyc_files);
  } catch (py::error_already_set& error) {
    trees.fail_with(error);
  }
  trees.settle(0);
  remove_pyc_files(pyc_files);
  host::print_out(py::str("Clean complete"));
}

void bind(py::module_& m) {
  // Exact documentation strings; the "name(...)\n--\n\n" head becomes the
  // host's __text_signature__, so inspect.signature() works too.
  py::options options;
  options.disable_function_signatures();
  // The names this unit takes from the host and from the venv unit.
  for (const char* module : {"shutil", "sys"}) m.attr(module) = py::module_::import(module);
  bind_lazy_glob(m);
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("VirtualEnvironment") = py::module_::import("korvi.venv").attr("VirtualEnvironment");
  m.def("build_sdist", &build_sdist, py::arg("venv"),
        "build_sdist(venv)\n--\n\n"
        "Build a source distribution.\n"
        "\n"
        "    Args:\n"
        "        venv: VirtualEnvironment instance.\n"
        "    ");
  m.def("clean", &clean, "clean()\n--\n\nRemove build artifacts.");
}

}  // namespace korvi::build
