// Source distribution and removal of build artefacts.
#pragma once

#include <pybind11/pybind11.h>

#include "venv.hpp"

namespace korvi::build {

namespace py = pybind11;

void build_sdist(venv::VirtualEnvironment& venv);
void clean();

void bind(py::module_& m);

}  // namespace korvi::build
