// Requirement coverage: does one list of requirements cover another?
#pragma once

#include <pybind11/pybind11.h>

namespace korvi::coverage {

namespace py = pybind11;

// The expected requirements that nothing in `actual` covers, each in the
// library's text form.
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

}  // namespace korvi::coverage
