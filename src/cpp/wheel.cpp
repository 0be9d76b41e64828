#include "wheel.hpp"

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "container.hpp"
#include "files.hpp"
#include "gil.hpp"
#include "host.hpp"
#include "process.hpp"
#include "signals.hpp"

namespace korvi::wheel {

namespace {

// The directories searched for a wheel to test, in this order.
constexpr const char* kWheelDirs[] = {"wheelhouse", "dist"};

std::string text_of(const std::optional<std::string>& value) { return value ? *value : "None"; }

// The setup text goes in as given; absent and empty both leave its line empty.
std::string setup_text(const std::optional<std::string>& setup) { return setup ? *setup : ""; }

// The project directory, mounted at /src in every container.
std::string mount() {
  return host::current_directory() + ":/src";
}

// A `docker run` child with its output passed through; a failure raises
// CalledProcessError with the status and the argument list. `argv` begins
// with "docker", "run"; the container's name goes right after them, so that
// the container ends with korvi: on an interrupt, an error, or an ending
// signal. From before the client starts until its container is known to be
// gone, an ending signal finds the container's removal registered.
void run_container(std::vector<std::string> argv) {
  container::Container container;
  argv.insert(argv.begin() + 2, {"--name", container.name()});
  signals::EndingCleanup on_ending_signal([&container] { container.remove(); });
  auto remove = [&container] { gil::without_gil([&container] { container.remove(); }); };
  host::flush_both();
  process::Command command;
  command.argv = argv;
  std::unique_ptr<process::Child> child = host::spawn(command);
  try {
    host::wait(*child);
  } catch (...) {
    remove();
    throw;
  }
  // A client ended by a signal of its own leaves its container running.
  if (child->returncode() < 0) remove();
  if (child->returncode() != 0) {
    host::raise_called_process_error(child->returncode(), host::decode_paths(argv), py::none(), py::none());
  }
}

void require_safe(const std::string& name, const std::string& value) {
  std::string message = unsafe_value_message(name, value);
  if (!message.empty()) host::raise(PyExc_ValueError, message);
}

void require_docker() {
  if (check_docker()) return;
  host::print_err(py::str("Error: Docker is not available"));
  host::exit(1);
}

// QEMU handlers for every architecture, so that foreign images run here.
void register_emulators() {
  run_container({"docker", "run", "--privileged", "--rm", BINFMT_IMAGE, "--install", "all"});
}

std::string build_script(const std::string& tag, const std::optional<std::string>& setup,
                         const std::vector<std::string>& flags, bool native,
                         const std::string& arch) {
  std::string joined_flags;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (i > 0) joined_flags += " ";
    joined_flags += flags[i];
  }
  const std::string wheels = "dist/*_" + arch + ".whl";
  std::string script = "\nset -e\nmanylinux-interpreters ensure \"";
  script += tag;
  script += "\"\nPATH=\"/opt/python/";
  script += tag;
  script += "/bin:$PATH\"\ncd /src\n";
  script += setup_text(setup);
  script += "\nrm -rf build/\npython -m pip install --upgrade build\npython -m build --wheel ";
  script += joined_flags;
  script += "\n";
  script += native ? "auditwheel repair " + wheels : "";
  script += "\n";
  script += native ? "rm -f " + wheels : "";
  script += "\n";
  script += native ? "mv wheelhouse/* dist/" : "";
  // The container runs as root: everything left in dist/, the repaired wheels
  // included, goes to the project's owner. dist/ is always there after a
  // build; the egg-info and build directories only with some backends and
  // layouts, so each is handed over when present.
  script +=
      "\nowner=$(stat -c '%u:%g' .)\n"
      "chown -R \"$owner\" dist/; for d in *.egg-info/ build/; do "
      "if [ -d \"$d\" ]; then chown -R \"$owner\" \"$d\"; fi; done\n";
  script += "rm -rf wheelhouse/\n";
  return script;
}

// The text between double quotes in a POSIX shell: only these four keep a
// meaning there, and a backslash makes each literal.
std::string double_quoted_literal(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string test_script(const std::string& wheel, const std::optional<std::string>& setup) {
  std::string script = "\nset -e\ncd /src\n";
  script += setup_text(setup);
  script += "\npip install --root-user-action=ignore \"";
  script += double_quoted_literal(wheel);
  script += "\"[test]\ngit config --global user.email '";
  script += TEST_GIT_EMAIL;
  script +=
      "'\ngit config --global user.name \"Test Runner\"\n"
      "git config --global init.defaultBranch trunk\n"
      "mkdir -p /tmp/test\n"
      "cd /tmp/test;\n"
      "cp -r /src/tests .\n"
      "python -m pytest -vv tests\n";
  return script;
}

// The first wheel of the first directory that has one: those for `arch`
// first, any wheel when there is none, in listing order. Empty when none.
// `arch` holds no glob character (it passed unsafe_value_message), so the
// patterns "*_ARCH.whl" and "*.whl" come down to the ends of the names.
std::string find_wheel(const std::string& arch) {
  const std::string suffixes[] = {"_" + arch + ".whl", ".whl"};
  for (const char* dir : kWheelDirs) {
    int is_dir = files::is_dir(dir);
    if (is_dir < 0) host::raise_os_error(-is_dir, dir);
    if (is_dir == 0) continue;
    std::vector<files::Entry> entries;
    int error = files::list_directory(dir, entries);
    if (files::is_permission_error(error)) continue;
    if (error != 0) host::raise_os_error(error, dir);
    for (const std::string& suffix : suffixes) {
      for (const files::Entry& entry : entries) {
        if (entry.name.ends_with(suffix)) return std::string(dir) + "/" + entry.name;
      }
    }
  }
  return "";
}

std::string rust_snippet(const std::string& libc) {
  if (libc == "musl") {
    return "apk add --no-cache gcc musl-dev python3-dev libffi-dev openssl-dev cargo pkgconfig;";
  }
  if (libc == "glibc") {
    return "apt-get update;DEBIAN_FRONTEND=\"noninteractive\" apt-get install -y rustc cargo;";
  }
  host::raise(PyExc_NotImplementedError, "ERROR: Unknown libc " + libc);
}

}  // namespace

std::string unsafe_value_message(const std::string& name, const std::string& value) {
  for (char c : value) {
    if (!files::is_plain_name_char(c)) {
      std::string shown = py::repr(host::decode_path(value));
      return "invalid " + name + ": " + shown +
             " (only ASCII letters, digits, '.', '_' and '-' are allowed)";
    }
  }
  return "";
}

bool check_docker() {
  process::Command command;
  command.argv = {"docker", "--version"};
  command.discard = true;
  std::unique_ptr<process::Child> child;
  try {
    child = host::spawn(command);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_FileNotFoundError)) return false;
    throw;
  }
  host::wait(*child);
  return child->returncode() == 0;
}

std::string get_python_interpreter(const std::string& python_version) {
  std::string digits;
  for (char c : python_version) {
    if (c != '.') digits.push_back(c);
  }
  return "cp" + digits + "-cp" + digits;
}

std::string get_manylinux_image(const std::string& arch, const std::string& libc) {
  if (libc == "musl") return "musllinux_1_2_" + arch;
  if (arch == "armv7l") return "manylinux_2_35_" + arch;
  if (arch == "riscv64") return "manylinux_2_39_" + arch;
  return "manylinux_2_34_" + arch;
}

void build_manylinux_wheel(bool native, const std::string& arch, const std::string& libc,
                           const std::string& python, const std::optional<std::string>& setup) {
  require_safe("arch", arch);
  require_safe("python", python);
  require_docker();
  const std::string image = get_manylinux_image(arch, libc);
  const std::string tag = get_python_interpreter(python);
  std::vector<std::string> flags;
  if (!native) flags.push_back("--config-setting=build_with_nuitka=false");
  const std::string script = build_script(tag, setup, flags, native, arch);

  host::print_out(py::str("Building manylinux wheel for " + arch + " (" + libc + ") with Python " +
                          python + "..."));
  if (arch != "x86_64") register_emulators();
  run_container({"docker", "run", "--rm", "-v", mount(),
                 std::string(MANYLINUX_REGISTRY) + image + ":latest", "/bin/bash", "-ec", script});
  host::print_out(py::str("Manylinux wheel built for " + arch));
}

void test_manylinux_wheel(py::object wheel_path, const std::optional<std::string>& arch_,
                          const std::optional<std::string>& libc_,
                          const std::optional<std::string>& python_,
                          const std::optional<std::string>& setup) {
  const std::string arch = text_of(arch_);
  const std::string libc = text_of(libc_);
  const std::string python = text_of(python_);
  require_safe("arch", arch);
  require_safe("python", python);
  require_docker();

  std::string wheel;  // the path as the file system takes it
  py::object wheel_text;
  if (wheel_path.is_none()) {
    wheel = find_wheel(arch);
    if (!wheel.empty()) wheel_text = host::decode_path(wheel);
  } else {
    wheel = host::encode_path(wheel_path);
    wheel_text = py::str(wheel_path);
  }
  int found = wheel.empty() ? 0 : files::exists(wheel);
  if (found < 0) host::raise_os_error(-found, wheel);
  if (found == 0) host::raise(PyExc_FileNotFoundError, "Error: No wheel found for architecture " + arch);

  std::string script = test_script(wheel, setup);
  std::string image = "python:" + python;
  if (libc == "musl") {
    image += "-alpine";
    script = "apk add --no-cache git;" + script;
  }

  std::string platform;
  bool needs_rust = false;
  if (arch == "i686") {
    platform = "linux/386";
    needs_rust = true;
  } else if (arch == "s390x") {
    platform = "linux/s390x";
    needs_rust = true;
  } else if (arch == "riscv64") {
    if (python == "3.11" && libc == "glibc") {
      host::print_err(py::str(
          "WARNING: python image does not support cp311-manylinux_2_39_riscv64, exiting without "
          "error"));
      return;
    }
    platform = "linux/riscv64";
    needs_rust = true;
  } else if (arch == "ppc64le") {
    platform = "linux/ppc64le";
    needs_rust = libc == "musl";
  } else if (arch == "armv7l") {
    platform = "linux/arm/v7";
    needs_rust = libc == "musl";
  } else {
    platform = "linux/" + arch;
  }
  if (needs_rust) script = rust_snippet(libc) + script;

  if (arch != "x86_64") register_emulators();
  host::print_out(py::str("Testing wheel ") + py::str(wheel_text) + py::str(" on " + image + "..."));
  run_container({"docker", "run", "--rm", "--volume", mount(), "--platform=" + platform, image,
                 "/bin/sh", "-ec", script});
  host::print_out(py::str("Wheel tests passed"));
}

void bind(py::module_& m) {
  // Exact documentation strings; the "name(...)\n--\n\n" head becomes the
  // host's __text_signature__, so inspect.signature() works too.
  py::options options;
  options.disable_function_signatures();
  // The names this unit takes from the host: the names a Python unit imports
  // are attributes of it, where callers and tests that patch them look for them.
  for (const char* module : {"subprocess", "sys"}) m.attr(module) = py::module_::import(module);
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("MANYLINUX_REGISTRY") = MANYLINUX_REGISTRY;
  m.attr("BINFMT_IMAGE") = BINFMT_IMAGE;
  m.attr("TEST_GIT_EMAIL") = TEST_GIT_EMAIL;
  m.def("check_docker", &check_docker, "check_docker()\n--\n\nCheck if Docker is available.");
  m.def("get_python_interpreter", &get_python_interpreter, py::arg("python_version"),
        "get_python_interpreter(python_version)\n--\n\n"
        "Get the Python interpreter tag for manylinux.\n"
        "\n"
        "    Args:\n"
        "        python_version: Python version such as \"3.11\".\n"
        "\n"
        "    Returns:\n"
        "        The interpreter tag, such as \"cp311-cp311\".\n"
        "    ");
  m.def("get_manylinux_image", &get_manylinux_image, py::arg("arch"), py::arg("libc"),
        "get_manylinux_image(arch, libc)\n--\n\n"
        "Get the Docker image for the given architecture and libc.\n"
        "\n"
        "    Args:\n"
        "        arch: Target architecture.\n"
        "        libc: Target C library, \"glibc\" or \"musl\".\n"
        "\n"
        "    Returns:\n"
        "        The image name, without registry or tag.\n"
        "    ");
  m.def("build_manylinux_wheel",
        // `native` is tested for truth, whatever it is.
        [](py::object native, py::str arch, py::str libc, py::str python,
           std::optional<py::str> setup) {
          build_manylinux_wheel(py::bool_(native), host::encode_path(arch),
                                host::encode_path(libc), host::encode_path(python),
                                host::optional_path(setup));
        },
        py::arg("native"), py::arg("arch"),
        py::arg("libc"), py::arg("python"), py::arg("setup"),
        "build_manylinux_wheel(native, arch, libc, python, setup)\n--\n\n"
        "Build a wheel in a manylinux or musllinux Docker container.\n"
        "\n"
        "    Args:\n"
        "        native: Build the platform-specific wheel and repair it with auditwheel.\n"
        "        arch: Target architecture.\n"
        "        libc: Target C library, \"glibc\" or \"musl\".\n"
        "        python: Python version.\n"
        "        setup: Shell commands to run in the container before the build.\n"
        "    ");
  m.def("test_manylinux_wheel",
        [](py::object wheel_path, std::optional<py::str> arch, std::optional<py::str> libc,
           std::optional<py::str> python, std::optional<py::str> setup) {
          test_manylinux_wheel(wheel_path, host::optional_path(arch), host::optional_path(libc),
                               host::optional_path(python), host::optional_path(setup));
        },
        py::arg("wheel_path"), py::arg("arch"),
        py::arg("libc"), py::arg("python"), py::arg("setup"),
        "test_manylinux_wheel(wheel_path, arch, libc, python, setup)\n--\n\n"
        "Test a built wheel in a Docker container of the official Python image.\n"
        "\n"
        "    Args:\n"
        "        wheel_path: The wheel to test; None searches wheelhouse/ and dist/.\n"
        "        arch: Target architecture.\n"
        "        libc: Target C library, \"glibc\" or \"musl\".\n"
        "        python: Python version.\n"
        "        setup: Shell commands to run in the container before the install.\n"
        "    ");
}

}  // namespace korvi::wheel
