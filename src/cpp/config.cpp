#include "config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "files.hpp"
#include "host.hpp"

namespace korvi::config {

namespace {

// The host's Path.exists: follows links; "no such entry" answers false.
bool path_exists(const std::string& path) {
  int found = files::exists(path);
  if (found < 0) host::raise_os_error(-found, path);
  return found == 1;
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

std::string project_root(const std::string& start) {
  std::string current = start;
  for (;;) {
    if (path_exists(current == "/" ? "/pyproject.toml" : current + "/pyproject.toml")) {
      return current;
    }
    if (current == "/") return "";
    std::string::size_type slash = current.rfind('/');
    current = slash == 0 ? "/" : current.substr(0, slash);
  }
}

py::object ProjectConfig::find_pyproject() {
  std::string root = project_root(host::current_directory());
  if (root.empty()) host::raise(PyExc_FileNotFoundError, "pyproject.toml not found");
  std::string file = root == "/" ? "/pyproject.toml" : root + "/pyproject.toml";
  return py::module_::import("pathlib").attr("Path")(host::decode_path(file));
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

// --- the project template ---------------------------------------------------

namespace {

// The content of a TOML basic string: backslash, double quote and the control
// characters escaped. Those are all ASCII, so working on the UTF-8 bytes is exact.
std::string toml_basic_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char byte : text) {
    auto c = static_cast<unsigned char>(byte);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
          out += escape;
        } else {
          out.push_back(byte);
        }
    }
  }
  return out;
}

// A value as the template shows it: text as it is, anything else (a licence
// table, None) in its str() form; then escaped. Lone surrogates (a name from a
// command line that was not UTF-8) pass through unchanged: writing the file
// rejects them, as it would reject the unescaped text.
py::str toml_value(py::handle value) {
  py::str text = PyUnicode_Check(value.ptr()) ? py::reinterpret_borrow<py::str>(value)
                                              : py::str(value);
  std::string bytes = text.attr("encode")("utf-8", "surrogatepass").cast<std::string>();
  return py::bytes(toml_basic_escape(bytes)).attr("decode")("utf-8", "surrogatepass");
}

constexpr const char* kPyprojectTemplate = "pyproject.toml.tpl";

}  // namespace

py::str fill_template(py::handle text, py::handle values) {
  return text.attr("format_map")(values);
}

py::str fill_pyproject_text(py::handle text, py::handle values) {
  py::dict escaped;
  for (py::handle item : values.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    escaped[pair[0]] = toml_value(pair[1]);
  }
  return fill_template(text, escaped);
}

py::str fill_pyproject_template(py::handle values) {
  return fill_pyproject_text(host::read_package_text(kPyprojectTemplate), values);
}

// --- config-diff ----------------------------------------------------------------

namespace {

class Findings {
 public:
  void error(const py::str& msg) {
    host::print_err(py::str("ERROR: {}").format(msg));
    ++failed_;
  }
  void error(const char* msg) { error(py::str(msg)); }

  // Every entry of the template's list must be in the project's; order,
  // repeats and extra entries of the project do not matter.
  void diff_list(const char* name, py::handle expected, py::handle actual) {
    py::object difference = as_set(expected).attr("difference")(as_set(actual));
    if (py::len(difference) != 0) {
      error(py::str("{} expected {}, got {}").format(name, expected, actual));
    }
  }

  int count() const { return failed_; }

 private:
  static py::set as_set(py::handle list) {
    return PyObject_IsTrue(list.ptr()) ? py::set(py::reinterpret_borrow<py::object>(list))
                                       : py::set();
  }

  int failed_ = 0;
};

bool truthy(py::handle value) {
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

py::object or_fallback(py::object value, const char* fallback) {
  return truthy(value) ? value : py::str(fallback);
}

bool is_toml_error(const py::error_already_set& e) {
  return e.matches(py::module_::import("tomllib").attr("TOMLDecodeError"));
}

// The project's file is no TOML document: the reader rejects it, or it is not
// even UTF-8, which the reader requires before it parses anything.
bool is_invalid_project(const py::error_already_set& e) {
  return is_toml_error(e) || e.matches(PyExc_UnicodeDecodeError);
}

// The checks that need the filled template as a configuration.
void compare_with_template(Findings& findings, const ProjectConfig& project,
                           const ProjectConfig& template_config) {
  py::object requires_python = project.requires_python();
  if (!requires_python.is_none()) {
    py::object extras = project.extras();
    if (extras.is_none() || !extras.contains("test")) {
      findings.error("'test' optional dependency group is missing.");
    } else {
      py::list pytest;
      pytest.append("pytest");
      py::list uncovered =
          requirements_not_satisfied_by(pytest, extras[py::str("test")], requires_python);
      if (!uncovered.empty()) findings.error("pytest is not installed in the 'test' extras group.");
    }

    py::list missing = requirements_not_satisfied_by(
        template_config.build_system_requires(), project.build_system_requires(), requires_python);
    if (!missing.empty()) {
      findings.error(py::str("build-system.requires: missing coverage for {}")
                         .format(py::str(", ").attr("join")(missing)));
    }
  }

  py::object expected_backend = template_config.build_backend();
  py::object actual_backend = project.build_backend();
  if (expected_backend.not_equal(actual_backend)) {
    findings.error(py::str("build-system.build-backend: expected {}, got {}")
                       .format(expected_backend, actual_backend));
  }

  findings.diff_list("tool.pyright.exclude", template_config.pyright_exclude(),
                     project.pyright_exclude());
  findings.diff_list("tool.ruff.exclude", template_config.ruff_exclude(),
                     project.ruff_exclude());
}

}  // namespace

int diff() {
  // The template comes first: without it there is nothing to compare with.
  py::str template_text = host::read_package_text(kPyprojectTemplate);
  Findings findings;

  std::optional<ProjectConfig> project;
  try {
    project.emplace();
  } catch (py::error_already_set& e) {
    if (!is_invalid_project(e)) throw;
    findings.error("pyproject.toml is invalid");
    return findings.count();
  }

  if (project->name().is_none()) {
    findings.error("'pyproject.toml' does not specify a 'name' value.");
  }
  if (project->license().is_none()) {
    findings.error("'pyproject.toml' does not specify a 'license' value.");
  }
  if (project->requires_python().is_none()) {
    findings.error("'pyproject.toml' does not specify a 'requires_python' value.");
  }
  py::object authors = project->authors();
  py::object author_name = py::str("x");
  py::object author_email = py::str("x");
  if (authors.is_none() || !truthy(authors)) {
    findings.error("'pyproject.toml' does not specify a 'authors' value.");
  } else {
    py::object first = authors[py::int_(0)];
    author_name = first[py::int_(0)];
    author_email = first[py::int_(1)];
  }

  py::dict values;
  values["name"] = or_fallback(project->name(), "x");
  values["description"] = or_fallback(project->description(), "x");
  values["author_name"] = or_fallback(author_name, "x");
  values["author_email"] = or_fallback(author_email, "x");
  values["license_spdx"] = project->license();
  values["python_version"] = or_fallback(project->requires_python(), "3");
  py::str filled = fill_pyproject_text(template_text, values);

  py::object template_io = py::module_::import("io").attr("BytesIO")(filled.attr("encode")("utf-8"));
  try {
    std::optional<ProjectConfig> template_config;
    try {
      template_config.emplace(template_io);
    } catch (py::error_already_set& e) {
      if (!is_toml_error(e)) throw;
      findings.error("Generated invalid pyproject.toml");
      py::str frame(std::string(38, '='));
      host::print_err(frame);
      host::print_err(filled);
      host::print_err(frame);
    }
    if (template_config) compare_with_template(findings, *project, *template_config);
  } catch (...) {
    template_io.attr("close")();
    throw;
  }
  template_io.attr("close")();
  return findings.count();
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
    m.attr(name) = py::module_::import(module).attr(name);
  }

  // Exact documentation strings; the "name(...)\n--\n\n" head becomes the
  // host's __text_signature__, so inspect.signature() works too.
  py::options options;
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

  m.def("_get_min_version", &get_min_version, py::arg("spec"),
        "_get_min_version(spec)\n--\n\n"
        "Get minimum version from a specifier like >=3.8 or ==3.8.");
  m.def("_specifier_covers", &specifier_covers, py::arg("exp_spec"), py::arg("act_spec"),
        "_specifier_covers(exp_spec, act_spec)\n--\n\n");
  m.def("_generate_marker_environments", &generate_marker_environments,
        py::arg("requires_python"),
        "_generate_marker_environments(requires_python)\n--\n\n"
        "Generate marker test environments based on requires_python.");
  m.def("_marker_covers", &marker_covers, py::arg("exp_marker"), py::arg("act_marker"),
        py::arg("requires_python"),
        "_marker_covers(exp_marker, act_marker, requires_python)\n--\n\n"
        "Check if actual marker covers expected marker.");
  m.def("requirements_not_satisfied_by", &requirements_not_satisfied_by, py::arg("expected"),
        py::arg("actual"), py::arg("requires_python"),
        "requirements_not_satisfied_by(expected, actual, requires_python)\n--\n\n"
        "Find requirements not satisfied by actual.\n"
        "\n"
        "Compares expected requirements against actual requirements and returns those\n"
        "not covered by actual (missing or incompatible versions or markers).");
  m.def("diff", &diff, "diff()\n--\n\n");
}

}  // namespace korvi::config
