#include "lint.hpp"

namespace korvi::lint {

void bind(py::module_& m) { (void)m; }

}  // namespace korvi::lint
