#include "config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "host.hpp"

namespace korvi::config {

namespace {

// The host's Path.exists: follows links; "no such entry" answers false.
bool path_exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR || errno == EBADF || errno == ELOOP) return false;
  host::raise_os_error(errno, path);
}

std::string current_directory() {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) host::raise_os_error(errno, ".");
    buf.resize(buf.size() * 2);
  }
  buf.resize(buf.find('\0'));
  return buf;
}

// mapping.get(key): a value that is not a table fails as the host's lookup does.
py::object get(py::handle mapping, const char* key) {
  return mapping.attr("get")(key);
}

py::object load_toml(py::handle stream) {
  return py::module_::import("tomllib").attr("load")(stream);
}

}  // namespace

ProjectConfig::ProjectConfig(py::object file) {
  py::object bytes_io = py::module_::import("io").attr("BytesIO");
  if (py::isinstance(file, bytes_io)) {
    data_ = load_toml(file);
    return;
  }
  if (file.is_none()) file = find_pyproject();
  py::object stream = py::module_::import("builtins").attr("open")(file, "rb");
  try {
    data_ = load_toml(stream);
  } catch (...) {
    stream.attr("close")();
    throw;
  }
  stream.attr("close")();
}

py::object ProjectConfig::find_pyproject() {
  std::string current = current_directory();
  for (;;) {
    std::string candidate = current == "/" ? "/pyproject.toml" : current + "/pyproject.toml";
    if (path_exists(candidate)) return py::module_::import("pathlib").attr("Path")(candidate);
    if (current == "/") break;
    std::string::size_type slash = current.rfind('/');
    current = slash == 0 ? "/" : current.substr(0, slash);
  }
  host::raise(PyExc_FileNotFoundError, "pyproject.toml not found");
}

py::object ProjectConfig::project_value(const char* key) const {
  py::object project = get(data_, "project");
  if (project.is_none()) return py::none();
  return get(project, key);
}

py::object ProjectConfig::name() const { return project_value("name"); }
py::object ProjectConfig::description() const { return project_value("description"); }
py::object ProjectConfig::license() const { return project_value("license"); }
py::object ProjectConfig::extras() const { return project_value("optional-dependencies"); }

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
  py::object value = project[py::str("version")];
  if (!PyUnicode_Check(value.ptr())) host::raise_with(PyExc_AssertionError, value);
  return value;
}

py::object ProjectConfig::korvi() const {
  py::object tool = data_.contains("tool") ? py::object(data_["tool"]) : py::object(py::dict());
  py::object table = tool.attr("get")("korvi", py::dict());
  if (!PyDict_Check(table.ptr())) host::raise_with(PyExc_AssertionError, table);
  return table;
}

py::object ProjectConfig::build_system_requires() const {
  py::object build_system = get(data_, "build-system");
  if (build_system.is_none()) return py::list();
  py::object requires_ = get(build_system, "requires");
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
  if (!PyDict_Check(table.ptr())) host::raise_with(PyExc_AssertionError, table);
  return get(table, "exclude");
}

py::object ProjectConfig::pyright_exclude() const { return tool_exclude("pyright"); }
py::object ProjectConfig::ruff_exclude() const { return tool_exclude("ruff"); }

py::object ProjectConfig::requires_python() const {
  py::object project = data_.attr("get")("project", py::dict());
  if (!PyDict_Check(project.ptr())) host::raise_with(PyExc_AssertionError, project);
  return get(project, "requires-python");
}

void bind(py::module_& m) {
  // Every command needs the packaging library: load it with the unit.
  for (const char* name : {"packaging.markers", "packaging.requirements",
                           "packaging.specifiers", "packaging.utils", "packaging.version"}) {
    py::module_::import(name);
  }

  py::class_<ProjectConfig>(m, "ProjectConfig",
                            "Represents project configuration from pyproject.toml.")
      .def(py::init<py::object>(), py::arg("file") = py::none())
      .def_property_readonly("_data", &ProjectConfig::data)
      .def("_find_pyproject", [](const ProjectConfig&) { return ProjectConfig::find_pyproject(); },
           "Find pyproject.toml in current or parent directories.")
      .def_property_readonly("name", &ProjectConfig::name, "Package name from [project].name.")
      .def_property_readonly("description", &ProjectConfig::description,
                             "Package description from [project].description.")
      .def_property_readonly("license", &ProjectConfig::license,
                             "Package license from [project].license.")
      .def_property_readonly("authors", &ProjectConfig::authors)
      .def_property_readonly("version", &ProjectConfig::version,
                             "Package version from [project].version.")
      .def_property_readonly("korvi", &ProjectConfig::korvi)
      .def_property_readonly("extras", &ProjectConfig::extras,
                             "Dict of optional dependencies from [project.optional-dependencies].")
      .def_property_readonly("build_system_requires", &ProjectConfig::build_system_requires,
                             "Build system requires from [build-system].requires.")
      .def_property_readonly("build_backend", &ProjectConfig::build_backend,
                             "Build backend from [build-system].build-backend.")
      .def_property_readonly("pyright_exclude", &ProjectConfig::pyright_exclude,
                             "Pyright exclude from [tool.pyright].exclude.")
      .def_property_readonly("ruff_exclude", &ProjectConfig::ruff_exclude,
                             "Ruff exclude from [tool.ruff].exclude.")
      .def_property_readonly(
          "requires_python", &ProjectConfig::requires_python,
          "Get requires-python from [project] and return the requirement value");
}

}  // namespace korvi::config
