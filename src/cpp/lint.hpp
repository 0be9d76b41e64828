// Five linters side by side with a live display.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "config.hpp"
#include "process.hpp"
#include "venv.hpp"

namespace korvi::lint {

namespace py = pybind11;

// The child that runs one linter: the environment's python with "-um" `tool`
// `args`, or for "korvi" the command found on the search path, with
// PYTHONPATH led by MODULE_PATH. Outputs captured; the environment is a copy
// of the interpreter's. Built on the main thread: it reads Python state.
process::Command linter_command(const venv::VirtualEnvironment& venv, const std::string& tool,
                                const std::vector<std::string>& args);

// Install the lint tools and the project, run the five linters at once with
// the live display, print the summary. Returns the number of linters that
// failed (0 to 5).
int run_lint(venv::VirtualEnvironment& venv, const config::ProjectConfig& config,
             bool fix = false);

void bind(py::module_& m);

}  // namespace korvi::lint
