#include "build.hpp"

namespace korvi::build {

void bind(py::module_& m) { (void)m; }

}  // namespace korvi::build
