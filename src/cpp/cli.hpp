// The command line: parser, handlers, init and main.
#pragma once

#include <pybind11/pybind11.h>

namespace korvi::cli {

namespace py = pybind11;

py::object make_parser();
// Parse, change to --directory, dispatch; returns the handler's status.
int main(py::object argv = py::none());

void bind(py::module_& m);

}  // namespace korvi::cli
