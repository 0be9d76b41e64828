#include "wheel.hpp"

namespace korvi::wheel {

void bind(py::module_& m) { (void)m; }

}  // namespace korvi::wheel
