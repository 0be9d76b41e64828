#include "cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "config.hpp"
#include "files.hpp"
#include "host.hpp"

namespace korvi::cli {

namespace {

using Handler = int (*)(py::object args, py::object parser);

// test's default path, one object for every parser: main tells the default
// from a path the user gave by identity, as argparse itself tells them apart.
py::handle test_path_default() {
  static PyObject* value = PyUnicode_FromString("tests/");  // kept for the process
  return value;
}

// Every command but init works in the project's root: the nearest directory
// at or above the working directory that holds a pyproject.toml. A path that
// test was given keeps naming what it named where the user stood. False,
// after a one-line error, when there is no project: nothing has been touched.
bool enter_project_root(py::object args) {
  std::string start = host::current_directory();
  std::string root = config::project_root(start);
  if (root.empty()) {
    host::print_err(py::str("Error: pyproject.toml not found in {} or any parent directory")
                        .format(host::decode_path(start)));
    return false;
  }
  if (root == start) return true;
  if (::chdir(root.c_str()) != 0) host::raise_os_error(errno, root);
  if (args.attr("command").cast<std::string>() != "test") return true;
  py::object path = args.attr("path");
  if (path.is(test_path_default())) return true;
  std::string given = host::encode_path(path);
  if (!given.empty() && given[0] == '/') return true;
  // The start lies below the root: its path from there, then the given one.
  std::string below = start.substr(root == "/" ? 1 : root.size() + 1);
  args.attr("path") = host::decode_path(below + "/" + given);
  return true;
}

constexpr std::pair<const char*, Handler> kHandlers[] = {
    {"requirements", cmd_requirements}, {"test", cmd_test},     {"build", cmd_build},
    {"clean", cmd_clean},               {"lint", cmd_lint},     {"status", cmd_status},
    {"init", cmd_init},                 {"config-diff", cmd_config_diff},
};

std::string korvi_version() {
  return py::module_::import("korvi.cli").attr("__version__").cast<std::string>();
}

// `korvi --version` and nothing else is most of what scripts ask: answer it as
// the parser's version action would, without building the parser. The line is
// what that action prints when its text fits the help width on one line;
// any other text (a blank, a "%" or non-ASCII in the version, a narrow
// terminal that would wrap it) goes to the parser.
bool answer_version_alone(py::handle argv) {
  py::object args = argv.is_none() ? py::module_::import("sys").attr("argv")[py::slice(1, {}, {})]
                                   : py::reinterpret_borrow<py::object>(argv);
  if (!py::isinstance<py::list>(args) && !py::isinstance<py::tuple>(args)) return false;
  py::sequence items = py::reinterpret_borrow<py::sequence>(args);
  if (items.size() != 1) return false;
  py::object only = items[0];
  if (!PyUnicode_CheckExact(only.ptr()) || !only.equal(py::str("--version"))) return false;
  const std::string text = "korvi " + korvi_version();
  for (char c : text.substr(6)) {
    if (c == '%' || std::isspace(static_cast<unsigned char>(c)) || (c & 0x80) != 0) return false;
  }
  // The help formatter's width: the terminal's columns less two, at least 11.
  py::object size = py::module_::import("shutil").attr("get_terminal_size")();
  long width = std::max(size.attr("columns").cast<long>() - 2, 11L);
  if (static_cast<long>(text.size()) > width) return false;
  // As the parser prints a message: to stdout, or stderr when stdout is
  // unset, ignoring a stream that is gone or fails.
  py::object sys = py::module_::import("sys");
  py::object out = sys.attr("stdout");
  if (!PyObject_IsTrue(out.ptr())) out = sys.attr("stderr");
  try {
    out.attr("write")(py::str(text + "\n"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_OSError)) throw;
  }
  return true;
}

void add_wheel_target_options(py::object p, const char* purpose) {
  std::string what(purpose);
  p.attr("add_argument")("--arch", py::arg("default") = "x86_64",
                         py::arg("help") = "Target architecture for " + what + " (default: x86_64)");
  p.attr("add_argument")("--libc", py::arg("default") = "glibc",
                         py::arg("choices") = py::make_tuple("glibc", "musl"),
                         py::arg("help") = "Target libc for " + what + " (default: glibc)");
}

}  // namespace

py::object make_parser() {
  py::object argparse = py::module_::import("argparse");
  py::object parser = argparse.attr("ArgumentParser")(
      py::arg("prog") = "korvi",
      py::arg("description") = "A Python module to replace Makefile workflows.");
  parser.attr("add_argument")("--version", py::arg("action") = "version",
                              py::arg("version") = "%(prog)s " + korvi_version());
  parser.attr("add_argument")("--directory", "-C", py::arg("default") = ".",
                              py::arg("metavar") = "DIRECTORY",
                              py::arg("help") = "Change to DIRECTORY before doing anything");

  py::object sub = parser.attr("add_subparsers")(py::arg("dest") = "command",
                                                 py::arg("required") = true);
  auto command = [&](const char* name, const char* help) {
    return sub.attr("add_parser")(name, py::arg("help") = help);
  };

  py::object p = command("requirements", "Create .venv and install dependencies");
  p.attr("add_argument")("extras", py::arg("nargs") = "*",
                         py::arg("help") = "Optional dependency groups to install (e.g., web test dev)");

  p = command("test", "Run tests (default: all tests in tests/)");
  p.attr("add_argument")("--wheel", py::arg("action") = "store_true",
                         py::arg("help") = "Test using Docker with a built wheel instead of local code");
  add_wheel_target_options(p, "wheel testing");
  p.attr("add_argument")("--python", py::arg("default") = "3.11",
                         py::arg("help") = "Python version for wheel testing (default: 3.11)");
  p.attr("add_argument")(
      "--setup", py::arg("default") = py::none(),
      py::arg("help") = "Script to run before installing the wheel and running the tests. "
                        "Only relevant when --wheel is specified");
  p.attr("add_argument")("path", py::arg("nargs") = "?",
                         py::arg("default") = test_path_default(),
                         py::arg("help") = "Path to test file or directory (default: tests/)");

  p = command("build", "Build wheel and source distribution");
  p.attr("add_argument")("--sdist", py::arg("action") = "store_true",
                         py::arg("help") = "Build source distribution");
  p.attr("add_argument")("--wheel", py::arg("action") = "store_true",
                         py::arg("help") = "Build a pure python wheel");
  p.attr("add_argument")("--native-wheel", py::arg("action") = "store_true",
                         py::arg("dest") = "native_wheel",
                         py::arg("help") = "Build platform-specific wheel instead of pure Python wheel");
  add_wheel_target_options(p, "manylinux build");
  p.attr("add_argument")("--python", py::arg("default") = "3.11",
                         py::arg("help") = "Python version for manylinux build (default: 3.11)");
  p.attr("add_argument")("--setup", py::arg("default") = py::none(),
                         py::arg("help") = "Script to run before starting the build.");

  command("clean", "Remove build artifacts");

  p = command("lint", "Run linting");
  p.attr("add_argument")("--fix", py::arg("action") = "store_true",
                         py::arg("help") = "Automatically fix issues where supported");

  command("status", "Output status information");
  command("config-diff", "Compare project's pyproject.toml against template");

  p = command("init", "Initialize a new project");
  p.attr("add_argument")("--name", py::arg("help") = "Project name");
  p.attr("add_argument")("--description", py::arg("help") = "Project description");
  p.attr("add_argument")("--author-name", py::arg("help") = "Author name");
  p.attr("add_argument")("--author-email", py::arg("help") = "Author email");
  return parser;
}

int main(py::object argv) {
  if (answer_version_alone(argv)) host::exit(0);
  py::object parser = make_parser();
  py::object args = parser.attr("parse_args")(argv);

  // As the file system names it: any bytes, and no NUL cutting the name short.
  // os.path.abspath: made absolute, then normalised as text.
  std::string directory = files::normal_path(host::absolute(host::encode_path(args.attr("directory"))));
  if (::chdir(directory.c_str()) != 0) host::raise_os_error(errno, directory);

  std::string command = args.attr("command").cast<std::string>();
  if (command != "init" && !enter_project_root(args)) return 1;
  for (const auto& [name, handler] : kHandlers) {
    if (command == name) return handler(args, parser);
  }
  // The parser accepts only the commands of the table.
  host::raise(PyExc_AssertionError, "no handler for " + command);
}

void bind(py::module_& m) {
  m.attr("argparse") = py::module_::import("argparse");
  m.attr("os") = py::module_::import("os");
  m.attr("sys") = py::module_::import("sys");
  m.attr("__version__") = py::module_::import("korvi").attr("__version__");
  // The names this unit takes from the others, as a Python caller finds them
  // here: what a Python unit imports is an attribute of it, where callers and
  // tests that patch it look for it.
  const std::pair<const char*, const char*> imported[] = {
      {"korvi.build", "build_sdist"}, {"korvi.build", "clean"},
      {"korvi.config", "ProjectConfig"}, {"korvi.config", "diff"},
      {"korvi.lint", "run_lint"}, {"korvi.venv", "get_venv"},
      {"korvi.wheel", "build_manylinux_wheel"}, {"korvi.wheel", "check_docker"},
      {"korvi.wheel", "test_manylinux_wheel"}};
  for (const auto& [unit, name] : imported) {
    m.attr(name) = py::module_::import(unit).attr(name);
  }

  // Exact documentation strings; the "name(...)\n--\n\n" head becomes the
  // host's __text_signature__, so inspect.signature() works too.
  py::options options;
  options.disable_function_signatures();
  auto handler = [&m](const char* name, Handler fn, const char* args, const char* parser,
                      const char* doc) {
    static std::deque<std::string> docs;  // stable addresses: pybind11 keeps the pointer
    docs.push_back(std::string(name) + "(" + args + ", " + parser + ")\n--\n\n" + doc);
    m.def(name, fn, py::arg(args), py::arg(parser), docs.back().c_str());
  };
  m.def("validate_extras", &validate_extras, py::arg("config"), py::arg("extras"),
        "validate_extras(config, extras)\n--\n\n"
        R"(Validate that extras are defined in pyproject.toml.

    Args:
        config: ProjectConfig instance
        extras: List of extra names provided by user

    Returns:
        List of validated extra names

    Raises:
        ValueError: If an extra is not defined in pyproject.toml
    )");
  m.def("get_arg", &get_arg, py::arg("value"), py::arg("prompt"),
        "get_arg(value, prompt)\n--\n\n"
        "Get value from flag or prompt if interactive terminal.");
  handler("cmd_init", cmd_init, "args", "parser", "Handle the init command.");
  handler("cmd_requirements", cmd_requirements, "args", "_parser",
          "Handle the requirements command.");
  handler("cmd_test", cmd_test, "args", "_parser", "Handle the test command.");
  handler("cmd_build", cmd_build, "args", "_parser", "Handle the build command.");
  handler("cmd_clean", cmd_clean, "_args", "_parser", "Handle the clean command.");
  handler("cmd_lint", cmd_lint, "args", "_parser", "Handle the lint command.");
  handler("cmd_config_diff", cmd_config_diff, "_args", "_parser",
          "Handle the config-diff command.");
  handler("cmd_status", cmd_status, "_args", "_parser", "Handle the status command.");
  m.def("main", &main, py::arg("argv") = py::none(),
        "main(argv=None)\n--\n\nMain entry point for korvi.");
}

}  // namespace korvi::cli
