// The package `korvi`: its version, and the submodules in load order.
#include <pybind11/pybind11.h>

#include <string>

#include "build.hpp"
#include "cli.hpp"
#include "config.hpp"
#include "gil.hpp"
#include "lint.hpp"
#include "venv.hpp"
#include "version.hpp"
#include "wheel.hpp"

namespace py = pybind11;

namespace {

// One submodule of korvi: the name it takes under the package, its docstring, and the function
// that fills it with bindings.
struct Unit {
  const char* name;
  const char* doc;
  void (*bind)(py::module_&);
};

// The module init below creates and binds these in the order listed, config first and cli last.
constexpr Unit kUnits[] = {
    {"config", "Parse pyproject.toml for project configuration.", korvi::config::bind},
    {"venv", "Virtual environment management for korvi.", korvi::venv::bind},
    {"build", "Build management for korvi.", korvi::build::bind},
    {"wheel", "Docker-based manylinux wheel building for korvi.", korvi::wheel::bind},
    {"lint", "Linting for korvi.", korvi::lint::bind},
    {"cli", "Main CLI for korvi.", korvi::cli::bind},
};

}  // namespace

PYBIND11_MODULE(korvi, m) {
  m.doc() = "korvi - A Python module to replace Makefile workflows.";
  korvi::version::bind(m);
  korvi::gil::watch_interpreter_end();

  py::object modules = py::module_::import("sys").attr("modules");
  // A missing __file__ is read as None, so each submodule then gets __file__ = None instead of the
  // import failing.
  py::object file = py::getattr(m, "__file__", py::none());
  for (const Unit& unit : kUnits) {
    std::string qualified = std::string("korvi.") + unit.name;
    // PyModule_New returns a new reference, which the handle takes over; a null result means a
    // Python error is already set.
    py::module_ sub = py::reinterpret_steal<py::module_>(PyModule_New(qualified.c_str()));
    if (!sub) throw py::error_already_set();
    sub.doc() = unit.doc;
    sub.attr("__file__") = file;
    sub.attr("__package__") = "korvi";
    // Registered before binding, so that a unit can import the units before it.
    modules[py::str(qualified)] = sub;
    // Also set as an attribute, so korvi.lint and the others can be reached after importing korvi
    // alone.
    m.attr(unit.name) = sub;
    unit.bind(sub);
  }
}
