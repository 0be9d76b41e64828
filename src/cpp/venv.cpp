#include "venv.hpp"

namespace korvi::venv {

void bind(py::module_& m) { (void)m; }

}  // namespace korvi::venv
