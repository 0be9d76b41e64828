// The source distribution; and the bindings of the Python unit korvi.build,
// which also holds clean (clean.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include "venv.hpp"

namespace korvi::build {

namespace py = pybind11;

void build_sdist(venv::VirtualEnvironment& venv);

void bind(py::module_& m);

}  // namespace korvi::build
