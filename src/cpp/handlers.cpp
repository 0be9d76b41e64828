// The handlers of every command but init: glue between the parsed arguments
// and the units that do the work.
#include <optional>
#include <string>
#include <vector>

#include "build.hpp"
#include "cli.hpp"
#include "host.hpp"
#include "lint.hpp"
#include "venv.hpp"
#include "wheel.hpp"

namespace korvi::cli {

namespace {

std::optional<std::string> optional_string(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return value.cast<std::string>();
}

// The version as status shows it: a version that the build backend computes
// ([project].dynamic lists it) reads "dynamic", a missing one "None".
py::object version_text(const config::ProjectConfig& config) {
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
  if (args.attr("wheel").cast<bool>()) {
    wheel::test_manylinux_wheel(py::none(), optional_string(args.attr("arch")),
                                optional_string(args.attr("libc")),
                                optional_string(args.attr("python")),
                                optional_string(args.attr("setup")));
    return 0;
  }
  auto env = venv::get_venv();
  env->ensure_test_tools();
  std::string path = host::encode_path(args.attr("path"));
  return env->run({"-um", "pytest", "-vv", path}).attr("returncode").cast<int>();
}

int cmd_build(py::object args, py::object) {
  auto env = venv::get_venv();
  env->ensure_build_tools();
  if (args.attr("sdist").cast<bool>()) build::build_sdist(*env);
  std::string arch = args.attr("arch").cast<std::string>();
  std::string libc = args.attr("libc").cast<std::string>();
  std::string python = args.attr("python").cast<std::string>();
  std::optional<std::string> setup = optional_string(args.attr("setup"));
  if (args.attr("wheel").cast<bool>()) wheel::build_manylinux_wheel(false, arch, libc, python, setup);
  if (args.attr("native_wheel").cast<bool>()) {
    wheel::build_manylinux_wheel(true, arch, libc, python, setup);
  }
  return 0;
}

int cmd_clean(py::object, py::object) {
  build::clean();
  return 0;
}

int cmd_lint(py::object args, py::object) {
  auto env = venv::get_venv();
  config::ProjectConfig config;
  return lint::run_lint(*env, config, args.attr("fix").cast<bool>());
}

int cmd_status(py::object, py::object) {
  config::ProjectConfig config;
  auto env = venv::get_venv();
  std::string name = py::str(config.name());
  std::string version = py::str(version_text(config));
  host::print_out(py::str("Project: " + name + "-" + version));
  host::print_out(py::str(std::string("Docker: ") + (wheel::check_docker() ? "installed" : "missing")));
  host::print_out(py::str(std::string("Venv: ") + (env->exists() ? "installed" : "missing")));
  return 0;
}

int cmd_config_diff(py::object, py::object) { return config::diff(); }

}  // namespace korvi::cli
