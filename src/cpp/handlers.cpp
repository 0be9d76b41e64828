// The handlers of every command but init: glue between the parsed arguments
// and the units that do the work.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "build.hpp"
#include "clean.hpp"
#include "cli.hpp"
#include "host.hpp"
#include "lint.hpp"
#include "venv.hpp"
#include "wheel.hpp"

namespace korvi::cli {

namespace {

// A wheel target that build_manylinux_wheel takes only as text: anything else,
// None included, raises TypeError as a call of that function with it does.
std::string target_text(py::handle args, const char* name) {
  py::object value = args.attr(name);
  if (!PyUnicode_Check(value.ptr())) {
    host::raise(PyExc_TypeError, std::string(name) + " must be str, not " +
                                     Py_TYPE(value.ptr())->tp_name);
  }
  return host::encode_path(value);
}

// The architecture and Python version go into the container scripts: a value
// that could mean something to a shell ends the command with one line.
bool safe_target(const std::optional<std::string>& arch,
                 const std::optional<std::string>& python) {
  for (const auto& [option, value] : {std::pair{"--arch", arch}, std::pair{"--python", python}}) {
    std::string message = value ? wheel::unsafe_value_message(option, *value) : "";
    if (message.empty()) continue;
    host::print_err(py::str("Error: " + message));
    return false;
  }
  return true;
}

// The version as status shows it: a version that the build backend computes
// ([project].dynamic lists it) reads "dynamic", a missing one "None".
py::object status_version(const config::ProjectConfig& config) {
  py::object project = config.data().attr("get")("project");
  if (project.is_none() || project.contains("version")) return config.version();
  py::object dynamic = project.attr("get")("dynamic");
  bool computed = PyList_Check(dynamic.ptr()) && dynamic.contains("version");
  if (computed) return py::str("dynamic");
  return py::none();
}

}  // namespace

py::list validate_extras(const config::ProjectConfig& config, py::list extras) {
  py::object groups = config.extras();
  // Compared as the host compares text: a name need not be valid UTF-8 (from argv).
  py::set available = groups.is_none() ? py::set() : py::set(groups);
  for (py::handle name : extras) {
    if (available.contains(name)) continue;
    py::object sorted = py::module_::import("builtins").attr("sorted")(available);
    host::raise_with(PyExc_ValueError, py::str("Unknown extra '{}'. Available: {}")
                                           .format(name, py::str(", ").attr("join")(sorted)));
  }
  return extras;
}

int cmd_requirements(py::object args, py::object) {
  config::ProjectConfig config;
  py::list extras = args.attr("extras");
  std::vector<std::string> groups;
  if (!extras.empty()) groups = host::strings(validate_extras(config, extras));
  venv::get_venv()->install(groups);
  return 0;
}

int cmd_test(py::object args, py::object) {
  if (py::bool_(args.attr("wheel"))) {
    std::optional<std::string> arch = host::optional_path(args.attr("arch"));
    std::optional<std::string> python = host::optional_path(args.attr("python"));
    if (!safe_target(arch, python)) return 1;
    wheel::test_manylinux_wheel(py::none(), arch, host::optional_path(args.attr("libc")), python,
                                host::optional_path(args.attr("setup")));
    return 0;
  }
  auto env = venv::get_venv();
  env->ensure_test_tools();
  std::string path = host::encode_path(args.attr("path"));
  return env->run({"-um", "pytest", "-vv", path}).attr("returncode").cast<int>();
}

int cmd_build(py::object args, py::object) {
  bool pure_wheel = py::bool_(args.attr("wheel"));
  bool native_wheel = py::bool_(args.attr("native_wheel"));
  // Read for a wheel build alone, and checked before the environment is
  // prepared, so that a typo costs nothing.
  std::string arch, libc, python;
  std::optional<std::string> setup;
  if (pure_wheel || native_wheel) {
    arch = target_text(args, "arch");
    libc = target_text(args, "libc");
    python = target_text(args, "python");
    setup = host::optional_path(args.attr("setup"));
    if (!safe_target(arch, python)) return 1;
  }
  auto env = venv::get_venv();
  env->ensure_build_tools();
  if (py::bool_(args.attr("sdist"))) build::build_sdist(*env);
  if (pure_wheel) wheel::build_manylinux_wheel(false, arch, libc, python, setup);
  if (native_wheel) wheel::build_manylinux_wheel(true, arch, libc, python, setup);
  return 0;
}

int cmd_clean(py::object, py::object) {
  clean::clean();
  return 0;
}

int cmd_lint(py::object args, py::object) {
  auto env = venv::get_venv();
  config::ProjectConfig config;
  return lint::run_lint(*env, config, py::bool_(args.attr("fix")));
}

int cmd_status(py::object, py::object) {
  config::ProjectConfig config;
  auto env = venv::get_venv();
  std::string name = py::str(config.name());
  std::string version = py::str(status_version(config));
  host::print_out(py::str("Project: " + name + "-" + version));
  host::print_out(py::str(std::string("Docker: ") + (wheel::check_docker() ? "installed" : "missing")));
  host::print_out(py::str(std::string("Venv: ") + (env->exists() ? "installed" : "missing")));
  return 0;
}

int cmd_config_diff(py::object, py::object) { return config::diff(); }

}  // namespace korvi::cli
