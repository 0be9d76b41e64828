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

namespace korvi::build {

namespace {

// Removed whole when present, in this order.
constexpr const char* kDirsToRemove[] = {"build", "dist", ".venv", "wheelhouse"};
// Directory trees matched at the top of the working directory alone ("*" + suffix).
constexpr const char* kTopLevelSuffixes[] = {".egg-info", ".build", ".dist"};
constexpr const char* kDistDir = "dist";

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

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Ctrl-C is honoured between directories: a large tree takes a while.
void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

[[noreturn]] void refuse_symlink() {
  host::raise(PyExc_OSError, "Cannot call rmtree on a symbolic link");
}

// The contents of the directory open at `fd`, removed depth first. Errors
// name what the host's tree removal names: the directory itself by `path`
// (`top` when it is the tree's root, its text otherwise), an entry by its
// own name. The first failure ends the removal. The walk keeps its own stack
// of open directories, so a tree of any depth cannot exhaust the thread's.
void remove_contents(int fd, py::handle top, const std::string& path) {
  struct Level {
    Level(int fd_, std::string path_, std::string name_)
        : fd(fd_), path(std::move(path_)), name(std::move(name_)) {}
    Descriptor fd;  // -1 for the root, whose descriptor the caller owns
    std::string path;
    std::string name;  // its name in the level above
    std::vector<files::Entry> entries;
    size_t next = 0;
    int dir() const { return fd.get(); }
  };
  std::vector<std::unique_ptr<Level>> levels;
  // The root's descriptor belongs to the caller: a level that does not own it.
  auto enter = [&](std::unique_ptr<Level> level, int dir_fd) {
    levels.push_back(std::move(level));
    check_signals();
    if (int error = files::read_directory(dir_fd, levels.back()->entries); error != 0) {
      host::raise_os_error(error, levels.size() == 1 && top
                                      ? py::object(py::reinterpret_borrow<py::object>(top))
                                      : py::object(host::decode_path(levels.back()->path)));
    }
  };
  enter(std::make_unique<Level>(-1, path, ""), fd);
  while (!levels.empty()) {
    Level& level = *levels.back();
    const int here = levels.size() == 1 ? fd : level.dir();
    if (level.next == level.entries.size()) {
      std::string name = std::move(level.name);
      levels.pop_back();  // closes its descriptor before the removal
      if (levels.empty()) break;
      int parent = levels.size() == 1 ? fd : levels.back()->dir();
      if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) host::raise_os_error(errno, name);
      continue;
    }
    const files::Entry& entry = level.entries[level.next++];
    const char* name = entry.name.c_str();
    bool is_dir = files::entry_is_dir(here, entry, false) == 1;
    struct stat before;
    if (is_dir) {
      if (::fstatat(here, name, &before, AT_SYMLINK_NOFOLLOW) != 0) {
        host::raise_os_error(errno, entry.name);
      }
      is_dir = S_ISDIR(before.st_mode);
    }
    if (!is_dir) {
      if (::unlinkat(here, name, 0) != 0) host::raise_os_error(errno, entry.name);
      continue;
    }
    int opened_fd = ::openat(here, name, O_RDONLY | O_CLOEXEC);
    int open_error = errno;
    auto sub = std::make_unique<Level>(opened_fd, level.path + "/" + entry.name, entry.name);
    if (sub->dir() < 0) host::raise_os_error(open_error, entry.name);
    struct stat opened;
    if (::fstat(sub->dir(), &opened) != 0) host::raise_os_error(errno, py::none());
    // Replaced by a link since it was listed: never follow it out of the tree.
    if (!same_file(before, opened)) refuse_symlink();
    int sub_fd = sub->dir();
    enter(std::move(sub), sub_fd);
  }
}

// The host's tree removal of `path` (relative to the working directory),
// given to it as `given` (a str or a Path). A path that is no directory fails
// as there, a symbolic link is refused and never followed.
void remove_tree(const std::string& path, py::handle given) {
  struct stat before;
  if (::lstat(path.c_str(), &before) != 0) host::raise_os_error(errno, path);
  // O_NONBLOCK: a FIFO bearing the name must fail below, not hang the open.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) host::raise_os_error(errno, path);
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0) host::raise_os_error(errno, py::none());
  if (!same_file(before, opened)) refuse_symlink();
  remove_contents(fd.get(), given, path);
  fd.close();
  if (::rmdir(path.c_str()) != 0) host::raise_os_error(errno, path);
}

// Removes `path` as a tree when it exists (links followed for the test, as
// the host's exists() does).
void remove_tree_if_exists(const std::string& path) {
  int found = files::exists(path);
  if (found < 0) host::raise_os_error(-found, path);
  if (found == 1) remove_tree(path, host::decode_path(path));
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

// Every "__pycache__" at any depth, parents before children: each is removed
// before its parent's listing is read, so the search never enters one.
//
// The search for ".pyc" files that follows would read the same directories
// in the same order and find what these listings show (the caches are gone
// by then, and nothing else changed), so their names are noted on the way
// for it instead of walking the tree twice.
void remove_pycache_dirs(const std::string& dir, std::vector<PycFiles>& pyc_files) {
  check_signals();
  const std::string candidate = files::join(dir, "__pycache__");
  int found = files::exists(candidate);
  if (found == 1) {
    remove_tree(candidate, path_object(candidate));
  } else if (found < 0 && !is_permission_error(-found)) {
    host::raise_os_error(-found, candidate);
  }
  std::vector<files::Entry> entries;
  Descriptor fd(open_for_search(dir, entries));
  if (fd.get() < 0) return;
  PycFiles here{dir, {}};
  for (const files::Entry& entry : entries) {
    if (ends_with(entry.name, ".pyc")) here.names.push_back(entry.name);
  }
  if (!here.names.empty()) pyc_files.push_back(std::move(here));
  std::vector<std::string> subdirs = subdirectories(fd.get(), dir, entries);
  fd.close();
  for (const std::string& sub : subdirs) remove_pycache_dirs(sub, pyc_files);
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
  for (const char* dir : kDirsToRemove) remove_tree_if_exists(dir);
  for (const char* suffix : kTopLevelSuffixes) {
    for (const std::string& name : top_level_matches(suffix)) remove_tree_if_exists(name);
  }
  std::vector<PycFiles> pyc_files;
  remove_pycache_dirs("", pyc_files);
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
