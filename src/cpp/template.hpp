// Filling korvi's templates, the data files of the package that init writes
// out and that config-diff compares the project with.
#pragma once

#include <pybind11/pybind11.h>

namespace korvi::templates {

namespace py = pybind11;

// The templates, as the package's resources name them.
inline constexpr const char* kPyproject = "pyproject.toml.tpl";
inline constexpr const char* kWorkflow = "build.yml.tpl";

// Fill a template text: names in braces, doubled braces for literal ones, a
// missing name raises KeyError (the host's str.format_map).
py::str fill(py::handle text, py::handle values);
// Fill the pyproject.toml template's text; every value is escaped as the
// content of a TOML basic string (values that are not strings are first made
// text). Its text is read first (before anything is created), filled afterwards.
py::str fill_pyproject(py::handle text, py::handle values);

}  // namespace korvi::templates
