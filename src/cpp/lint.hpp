// Five linters side by side with a live display.
#pragma once

#include <pybind11/pybind11.h>

#include "config.hpp"
#include "venv.hpp"

namespace korvi::lint {

namespace py = pybind11;

// Returns the number of linters that failed (0 to 5).
int run_lint(venv::VirtualEnvironment& venv, const config::ProjectConfig& config,
             bool fix = false);

void bind(py::module_& m);

}  // namespace korvi::lint
