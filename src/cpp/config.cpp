/*
 * Parses pyproject.toml once, at construction, into a dictionary that no later call changes, and
 * answers each property with a lookup into that table. Missing tables or keys come back as None,
 * or as an empty list or dict where a getter says so. The constructor reads a BytesIO in place,
 * opens a given file name, or, given None, asks find_pyproject, which climbs from the working
 * directory through project_root. A few getters check a value's type and raise AssertionError
 * carrying the offending value. bind() publishes the class, the coverage functions and diff on the
 * Python unit.
 */
#include "config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "coverage.hpp"
#include "files.hpp"
#include "host.hpp"

namespace korvi::config {

namespace {

// mapping.get(key): a value that is not a table fails as the host's lookup does.
py::object get(py::handle mapping, const char* key) {
  // The object's own get method is called, so a missing key yields None rather than raising, and
  // callers test is_none() on the result.
  return mapping.attr("get")(key);
}

// tomllib reads binary streams only, which is why the constructor opens files with "rb".
py::object load_toml(py::handle stream) {
  return py::module_::import("tomllib").attr("load")(stream);
}

}  // namespace

ProjectConfig::ProjectConfig(py::object file) {
  py::object bytes_io = py::module_::import("io").attr("BytesIO");
  // Only a BytesIO is parsed in place; any other object is handed to open() as a file name.
  if (py::isinstance(file, bytes_io)) {
    data_ = load_toml(file);
    return;
  }
  // find_pyproject raises FileNotFoundError when no directory up to the root holds the file.
  if (file.is_none()) file = find_pyproject();
  py::object stream = py::module_::import("builtins").attr("open")(file, "rb");
  // The stream is closed before a parse error is rethrown; without this, a TOMLDecodeError would
  // leave the file handle open.
  try {
    data_ = load_toml(stream);
  } catch (...) {
    stream.attr("close")();
    throw;
  }
  stream.attr("close")();
}

// Each pass checks one directory, then drops the last path component. For "/home/a" it checks
// /home/a, then /home, then "/", and returns "" after "/" fails.
std::string project_root(const std::string& start) {
  std::string current = start;
  for (;;) {
    // The root is special-cased so that the checked path is "/pyproject.toml", not
    // "//pyproject.toml".
    if (host::exists_or_raise(current == "/" ? "/pyproject.toml" : current + "/pyproject.toml")) {
      return current;
    }
    if (current == "/") return "";
    std::string::size_type slash = current.rfind('/');
    // For "/home", rfind finds the slash at index 0, so the next directory is "/" rather than an
    // empty string.
    current = slash == 0 ? "/" : current.substr(0, slash);
  }
}

py::object ProjectConfig::find_pyproject() {
  std::string root = project_root(host::current_directory());
  if (root.empty()) host::raise(PyExc_FileNotFoundError, "pyproject.toml not found");
  // This uses the same root special case as project_root, so a file at the top gives
  // "/pyproject.toml".
  std::string file = root == "/" ? "/pyproject.toml" : root + "/pyproject.toml";
  return py::module_::import("pathlib").attr("Path")(host::decode_path(file));
}

// This returns None both when [project] is absent and when it lacks the key.
py::object ProjectConfig::project_value(const char* key) const {
  py::object project = get(data_, "project");
  if (project.is_none()) return py::none();
  return get(project, key);
}

py::object ProjectConfig::name() const { return project_value("name"); }
py::object ProjectConfig::description() const { return project_value("description"); }
py::object ProjectConfig::license() const { return project_value("license"); }
py::object ProjectConfig::extras() const { return project_value("optional-dependencies"); }

// Each author table becomes a (name, email) tuple, with None for a missing field. For example,
// [{name = "A"}] gives [("A", None)].
py::object ProjectConfig::authors() const {
  py::object authors = project_value("authors");
  if (authors.is_none()) return py::none();
  py::list result;
  for (py::handle author : authors) {
    result.append(py::make_tuple(get(author, "name"), get(author, "email")));
  }
  return result;
}

py::object ProjectConfig::version() const {
  py::object project = get(data_, "project");
  if (project.is_none()) return py::none();
  // Unlike the other [project] getters, this subscripts, so a [project] table without a version
  // raises KeyError instead of giving None.
  py::object value = project[py::str("version")];
  if (!PyUnicode_Check(value.ptr())) host::raise_with(PyExc_AssertionError, value);
  return value;
}

py::object ProjectConfig::korvi() const {
  // A missing [tool] or [tool.korvi] yields an empty dict, so callers can look up keys directly.
  py::object tool = data_.contains("tool") ? py::object(data_["tool"]) : py::object(py::dict());
  py::object table = tool.attr("get")("korvi", py::dict());
  if (!PyDict_Check(table.ptr())) host::raise_with(PyExc_AssertionError, table);
  return table;
}

py::object ProjectConfig::build_system_requires() const {
  py::object build_system = get(data_, "build-system");
  if (build_system.is_none()) return py::list();
  py::object requires_ = get(build_system, "requires");
  // An absent or empty requires list gives an empty list, never None, so coverage checks can
  // iterate it directly.
  if (!PyObject_IsTrue(requires_.ptr())) return py::list();
  return requires_;
}

py::object ProjectConfig::build_backend() const {
  py::object build_system = get(data_, "build-system");
  if (build_system.is_none()) return py::none();
  return get(build_system, "build-backend");
}

py::object ProjectConfig::tool_exclude(const char* name) const {
  py::object tool = get(data_, "tool");
  if (tool.is_none()) return py::none();
  py::object table = get(tool, name);
  if (table.is_none()) return py::none();
  // The tool's entry must be a table; its exclude may still be absent, which gives None.
  if (!PyDict_Check(table.ptr())) host::raise_with(PyExc_AssertionError, table);
  return get(table, "exclude");
}

py::object ProjectConfig::pyright_exclude() const { return tool_exclude("pyright"); }
py::object ProjectConfig::ruff_exclude() const { return tool_exclude("ruff"); }

py::object ProjectConfig::requires_python() const {
  // A missing [project] counts as an empty table and gives None; a [project] that is not a table
  // raises AssertionError.
  py::object project = data_.attr("get")("project", py::dict());
  if (!PyDict_Check(project.ptr())) host::raise_with(PyExc_AssertionError, project);
  return get(project, "requires-python");
}

void bind(py::module_& m) {
  // Every command needs the packaging library: load it with the unit. The names
  // this unit takes from it and from the host are found on the unit too (the TOML
  // reader, pathlib and the resources module are loaded when first used).
  m.attr("sys") = py::module_::import("sys");
  const std::pair<const char*, const char*> imported[] = {
      {"collections", "defaultdict"},         {"collections.abc", "Mapping"},
      {"io", "BytesIO"},                      {"typing", "Any"},
      {"typing", "cast"},                     {"packaging.markers", "Marker"},
      {"packaging.requirements", "Requirement"}, {"packaging.specifiers", "SpecifierSet"},
      {"packaging.utils", "canonicalize_name"}, {"packaging.version", "Version"}};
  for (const auto& [module, name] : imported) {
    // Each pair is bound like "from module import name", so any that fails to import makes loading
    // the unit fail.
    m.attr(name) = py::module_::import(module).attr(name);
  }

  // Exact documentation strings; the "name(...)\n--\n\n" head becomes the
  // host's __text_signature__, so inspect.signature() works too.
  py::options options;
  // Without this, pybind11 would prepend its own generated signature ahead of the hand-written
  // head in each docstring.
  options.disable_function_signatures();

  using host::by_reference;
  py::class_<ProjectConfig>(m, "ProjectConfig",
                            "Represents project configuration from pyproject.toml.")
      .def(py::init<py::object>(), py::arg("file") = py::none(),
           "__init__(self, file=None)\n--\n\n")
      .def_property_readonly("_data", by_reference(&ProjectConfig::data))
      .def("_find_pyproject", [](const ProjectConfig&) { return ProjectConfig::find_pyproject(); },
           "_find_pyproject(self)\n--\n\n"
           "Find pyproject.toml in current or parent directories.")
      .def_property_readonly("name", by_reference(&ProjectConfig::name),
                             "Package name from [project].name.")
      .def_property_readonly("description", by_reference(&ProjectConfig::description),
                             "Package description from [project].description.")
      .def_property_readonly("license", by_reference(&ProjectConfig::license),
                             "Package license from [project].license.")
      .def_property_readonly("authors", by_reference(&ProjectConfig::authors))
      .def_property_readonly("version", by_reference(&ProjectConfig::version),
                             "Package version from [project].version.")
      .def_property_readonly("korvi", by_reference(&ProjectConfig::korvi))
      .def_property_readonly("extras", by_reference(&ProjectConfig::extras),
                             "Dict of optional dependencies from [project.optional-dependencies].")
      .def_property_readonly("build_system_requires",
                             by_reference(&ProjectConfig::build_system_requires),
                             "Build system requires from [build-system].requires.")
      .def_property_readonly("build_backend", by_reference(&ProjectConfig::build_backend),
                             "Build backend from [build-system].build-backend.")
      .def_property_readonly("pyright_exclude", by_reference(&ProjectConfig::pyright_exclude),
                             "Pyright exclude from [tool.pyright].exclude.")
      .def_property_readonly("ruff_exclude", by_reference(&ProjectConfig::ruff_exclude),
                             "Ruff exclude from [tool.ruff].exclude.")
      .def_property_readonly(
          "requires_python", by_reference(&ProjectConfig::requires_python),
          "Get requires-python from [project] and return the requirement value");

  m.def("_get_min_version", &coverage::get_min_version, py::arg("spec"),
        "_get_min_version(spec)\n--\n\n"
        "Get minimum version from a specifier like >=3.8 or ==3.8.");
  m.def("_specifier_covers", &coverage::specifier_covers, py::arg("exp_spec"), py::arg("act_spec"),
        "_specifier_covers(exp_spec, act_spec)\n--\n\n");
  m.def("_generate_marker_environments", &coverage::generate_marker_environments,
        py::arg("requires_python"),
        "_generate_marker_environments(requires_python)\n--\n\n"
        "Generate marker test environments based on requires_python.");
  m.def("_marker_covers", &coverage::marker_covers, py::arg("exp_marker"), py::arg("act_marker"),
        py::arg("requires_python"),
        "_marker_covers(exp_marker, act_marker, requires_python)\n--\n\n"
        "Check if actual marker covers expected marker.");
  m.def("requirements_not_satisfied_by", &coverage::requirements_not_satisfied_by, py::arg("expected"),
        py::arg("actual"), py::arg("requires_python"),
        "requirements_not_satisfied_by(expected, actual, requires_python)\n--\n\n"
        "Find requirements not satisfied by actual.\n"
        "\n"
        "Compares expected requirements against actual requirements and returns those\n"
        "not covered by actual (missing or incompatible versions or markers).");
  // diff takes no arguments; it prints its findings to standard error and returns how many there
  // were.
  m.def("diff", &diff, "diff()\n--\n\n");
}

}  // namespace korvi::config
