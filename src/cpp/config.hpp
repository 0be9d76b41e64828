// Project configuration: the pyproject.toml reader, requirement coverage and
// the comparison against the project template.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace korvi::config {

namespace py = pybind11;

// The nearest directory at or above `start` (an absolute path) that holds a
// pyproject.toml, as the search of ProjectConfig counts one; empty when none does.
std::string project_root(const std::string& start);

class ProjectConfig {
 public:
  // `file`: None (search upwards from the working directory), a BytesIO
  // (read from its position, left open) or a file name (str or Path).
  explicit ProjectConfig(py::object file = py::none());

  // The absolute Path of the nearest pyproject.toml from the working directory up.
  static py::object find_pyproject();

  // The parsed document as tomllib returned it; never changed after construction.
  const py::dict& data() const { return data_; }

  py::object name() const;
  py::object description() const;
  py::object license() const;
  py::object authors() const;
  py::object version() const;
  py::object korvi() const;
  py::object extras() const;
  py::object build_system_requires() const;
  py::object build_backend() const;
  py::object pyright_exclude() const;
  py::object ruff_exclude() const;
  py::object requires_python() const;

 private:
  py::object project_value(const char* key) const;
  py::object tool_exclude(const char* tool) const;

  py::dict data_;
};

// Requirement coverage (coverage.cpp): the expected requirements that nothing
// in `actual` covers, each in the library's text form.
py::list requirements_not_satisfied_by(py::handle expected, py::handle actual,
                                       py::handle requires_python);
// The steps of coverage, each bound under its Python name with a leading "_".
// The lower bound (">=" or "==") of a SpecifierSet as written, or None; of
// several, the highest version (a prefix pin "==X.*" ranks as X).
py::object get_min_version(py::handle spec);
// Whether the actual SpecifierSet's bound or pin covers the expected one's.
bool specifier_covers(py::handle exp_spec, py::handle act_spec);
// Three marker environments (linux, darwin, win32) for the Python version
// that `requires_python` starts from.
py::list generate_marker_environments(py::handle requires_python);
// Whether the actual Marker (or None) holds wherever the expected one does.
bool marker_covers(py::handle exp_marker, py::handle act_marker, py::handle requires_python);

// Fill a template text: names in braces, doubled braces for literal ones, a
// missing name raises KeyError (the host's str.format_map).
py::str fill_template(py::handle text, py::handle values);
// Fill the installed pyproject.toml.tpl; every value is escaped as the content
// of a TOML basic string (values that are not strings are first made text).
py::str fill_pyproject_template(py::handle values);
// The same with the template's text already read (read it before creating
// anything, fill it afterwards).
py::str fill_pyproject_text(py::handle text, py::handle values);

// Compare the project's pyproject.toml with the filled template; findings go
// to standard error, one "ERROR: " line each; returns their number.
int diff();

void bind(py::module_& m);

}  // namespace korvi::config
