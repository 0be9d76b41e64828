// The command line: parser, handlers, init and main.
#pragma once

#include <pybind11/pybind11.h>

#include "config.hpp"

namespace korvi::cli {

namespace py = pybind11;

py::object make_parser();
// Parse, change to --directory, dispatch; returns the handler's status.
int main(py::object argv = py::none());

// Every handler takes the parsed arguments and the top-level parser.
int cmd_requirements(py::object args, py::object parser);
int cmd_test(py::object args, py::object parser);
int cmd_build(py::object args, py::object parser);
int cmd_clean(py::object args, py::object parser);
int cmd_lint(py::object args, py::object parser);
int cmd_status(py::object args, py::object parser);
int cmd_config_diff(py::object args, py::object parser);
int cmd_init(py::object args, py::object parser);

// The named groups when every one is defined by the project; ValueError otherwise.
py::list validate_extras(const config::ProjectConfig& config, py::list extras);
// A non-empty `value`, else the answer to `prompt` on a terminal, else None.
py::object get_arg(py::object value, const std::string& prompt);

void bind(py::module_& m);

}  // namespace korvi::cli
