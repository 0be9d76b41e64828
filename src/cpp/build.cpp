#include "build.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "clean.hpp"
#include "files.hpp"
#include "host.hpp"

namespace korvi::build {

namespace {

constexpr const char* kDistDir = "dist";

// `glob` is imported when the unit's attribute is first read, not at start-up:
// only a Python caller reads it (clean walks the tree in C++). dir() lists it
// all the same; once read it is an ordinary attribute.
void bind_lazy_glob(py::module_& m) {
  py::handle unit = m;
  m.def("__getattr__", [unit](py::str name) -> py::object {
    if (name.equal(py::str("glob"))) {
      py::object glob = py::module_::import("glob");
      unit.attr("glob") = glob;
      return glob;
    }
    // The message the host gives for a missing module attribute.
    py::dict names = unit.attr("__dict__");
    py::object unit_name = py::none();
    if (names.contains("__name__")) unit_name = names["__name__"];
    if (py::isinstance<py::str>(unit_name)) {
      PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'", unit_name.ptr(),
                   name.ptr());
    } else {
      PyErr_Format(PyExc_AttributeError, "module has no attribute '%U'", name.ptr());
    }
    throw py::error_already_set();
  });
  m.def("__dir__", [unit]() {
    py::dict names = unit.attr("__dict__");
    py::list listed(names.attr("keys")());
    if (!names.contains("glob")) listed.append("glob");
    return listed;
  });
}

}  // namespace

void build_sdist(venv::VirtualEnvironment& venv) {
  if (!venv.exists()) {
    host::print_err(py::str("Error: Virtual environment not found. Run 'korvi requirements' first."));
    host::exit(1);
  }
  if (::mkdir(kDistDir, 0777) != 0) {
    int error = errno;
    if (files::is_dir(kDistDir) != 1) host::raise_os_error(error, kDistDir);
  }
  host::print_out(py::str("Building sdist..."));
  host::flush_both();
  py::object result = venv.run({"-um", "build", "--sdist"});
  if (result.attr("returncode").cast<int>() != 0) {
    host::raise(PyExc_RuntimeError, "sdist build failed");
  }
  host::print_out(py::str("sdist built successfully"));
}

void bind(py::module_& m) {
  // Exact documentation strings; the "name(...)\n--\n\n" head becomes the
  // host's __text_signature__, so inspect.signature() works too.
  py::options options;
  options.disable_function_signatures();
  // The names this unit takes from the host and from the venv unit: the names
  // a Python unit imports are attributes of it, where callers and tests that
  // patch them look for them.
  for (const char* module : {"shutil", "sys"}) m.attr(module) = py::module_::import(module);
  bind_lazy_glob(m);
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("VirtualEnvironment") = py::module_::import("korvi.venv").attr("VirtualEnvironment");
  m.def("build_sdist", &build_sdist, py::arg("venv"),
        "build_sdist(venv)\n--\n\n"
        "Build a source distribution.\n"
        "\n"
        "    Args:\n"
        "        venv: VirtualEnvironment instance.\n"
        "    ");
  m.def("clean", &clean::clean, "clean()\n--\n\nRemove build artifacts.");
}

}  // namespace korvi::build
