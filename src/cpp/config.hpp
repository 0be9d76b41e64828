// The project configuration reader (pyproject.toml) and the project-root
// search. Its bind() makes the Python unit korvi.config, which also holds
// requirement coverage (coverage.hpp) and config-diff (diff, below).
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

// config-diff (config_diff.cpp): compare the project's pyproject.toml with the
// filled template; findings go to standard error, one "ERROR: " line each;
// returns their number.
int diff();

void bind(py::module_& m);

}  // namespace korvi::config
