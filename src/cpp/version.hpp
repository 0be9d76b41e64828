// korvi's version, as the host's importlib.metadata reports that of the
// installed distribution.
#pragma once

#include <pybind11/pybind11.h>

namespace korvi::version {

namespace py = pybind11;

// Sets the package's __version__ ("dev" where korvi is not installed as a
// distribution) and the two names the package takes from importlib.metadata.
void bind(py::module_& m);

}  // namespace korvi::version
