/*
 * Runs the steps of a project's virtual environment as child processes: creating it, bringing pip
 * up to date, installing tools and the package, and running its python. Arguments and environment
 * entries are encoded from Python objects into strings the way the interpreter encodes paths.
 * run_captured spawns a child with both outputs captured, waits in 100 ms slices and decodes the
 * outputs only after the child is reaped. chronic_step and spinner build on it: silent on success,
 * showing the outputs and raising CalledProcessError on a failure they check. The constructor runs
 * ensure and then ensure_pip, so constructing one may start several children. bind exposes the
 * class to Python with exact documentation strings.
 */
#include "venv.hpp"

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>

#include "files.hpp"
#include "host.hpp"
#include "process.hpp"

namespace korvi::venv {

namespace {

// The wait slice. The spinner moves one frame per slice in which the child still runs, so about
// ten frames a second.
constexpr int kSliceMs = 100;

using Env = std::optional<std::vector<std::string>>;

// --- paths ------------------------------------------------------------------


// --- arguments and environments, as the interpreter encodes them -------------

using host::encode_path;
using host::decode_path;

std::vector<std::string> to_argv(py::handle args) {
  std::vector<std::string> argv;
  for (py::handle arg : args) argv.push_back(encode_path(arg));
  // An empty argument list raises IndexError, with the message of indexing an empty list, before
  // any child is spawned.
  if (argv.empty()) host::raise(PyExc_IndexError, "list index out of range");
  return argv;
}

py::tuple str_tuple(const std::vector<std::string>& items) {
  py::tuple t(items.size());
  // Decodes back to str, so a step built from strings (install_step) has str arguments in its
  // record and in the spinner call.
  for (size_t i = 0; i < items.size(); ++i) t[i] = decode_path(items[i]);
  return t;
}

// NAME=value entries from a mapping of names to values.
std::vector<std::pair<std::string, std::string>> env_entries(py::handle mapping) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (py::handle item : mapping.attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    std::string name = encode_path(kv[0]);
    // A name with '=' would make "A=B" and "c" into "A=B=c", which reads as the name A, so it is
    // rejected.
    if (name.find('=') != std::string::npos)
      host::raise(PyExc_ValueError, "illegal environment variable name");
    entries.emplace_back(std::move(name), encode_path(kv[1]));
  }
  return entries;
}

Env complete_env(py::handle env) {
  // None means the child inherits. A mapping is the whole environment, not merged, so an empty
  // mapping gives the child an empty environment.
  if (env.is_none()) return std::nullopt;
  std::vector<std::string> out;
  for (auto& [name, value] : env_entries(env)) out.push_back(name + "=" + value);
  return out;
}

// The interpreter's view of the environment with the entries of `env` added
// or replaced.
std::vector<std::string> extended_env(py::handle env) {
  // The prefix includes '=', so PATH does not match an entry "PATHX=...". Every matching entry is
  // replaced. With {"PATH": "/x"} and "PATH=/usr/bin" present, that entry becomes "PATH=/x"; a
  // name not yet present is appended.
  std::vector<std::string> out = host::environment();
  if (env.is_none()) return out;
  for (auto& [name, value] : env_entries(env)) {
    std::string prefix = name + "=";
    bool replaced = false;
    for (std::string& entry : out) {
      if (entry.compare(0, prefix.size(), prefix) == 0) {
        entry = prefix + value;
        replaced = true;
      }
    }
    if (!replaced) out.push_back(prefix + value);
  }
  return out;
}

// --- running a step ------------------------------------------------------------

struct Captured {
  // The child's exit status, as returncode() reports it.
  int returncode;
  py::str out;
  py::str err;
};

// What a step captures is only shown, or kept in its record: an undecodable
// byte must not turn a step that succeeded into a failure, nor hide why one failed.
constexpr host::Undecodable kStepText = host::Undecodable::replace;

// Run with both outputs captured; `on_tick` runs after each 0.1-second slice
// in which the child is still running. With `on_hold`, a step that must not
// be cut short: a first interrupt lets it finish (host::wait_finishing). The
// child has been reaped before the outputs are decoded, so invalid text
// raises only after it ended.
Captured run_captured(std::vector<std::string> argv, Env env, host::Undecodable undecodable,
                      const std::function<void()>& on_tick = {},
                      const std::function<void()>& on_hold = {}) {
  process::Command command;
  command.argv = std::move(argv);
  command.env = std::move(env);
  command.capture = true;
  std::unique_ptr<process::Child> child = host::spawn(command);
  if (on_hold)
    host::wait_finishing(*child, on_tick, kSliceMs, on_hold);
  else
    host::wait(*child, on_tick, kSliceMs);
  // One stream at a time, each given up as it becomes text.
  py::str out = host::decode_output(child->out(), undecodable);
  // Decoded only after the wait, so an undecodable output under raise fails only once the child
  // has ended.
  py::str err = host::decode_output(child->err(), undecodable);
  return Captured{child->returncode(), std::move(out), std::move(err)};
}

void show_outputs(const Captured& c) {
  if (py::len(c.out) != 0) host::print_out(c.out);
  if (py::len(c.err) != 0) host::print_err(c.err);
}

py::object record(py::handle args, const Captured& c) {
  return host::completed_process(args, c.returncode, c.out, c.err);
}

py::object chronic_step(py::tuple args, Env env, bool check,
                        const std::function<void()>& on_hold = {}) {
  // A success returns its record without printing. A failure shows the outputs first, then raises
  // with check, or otherwise returns the record with its nonzero code.
  Captured c = run_captured(to_argv(args), std::move(env), kStepText, {}, on_hold);
  if (c.returncode == 0) return record(args, c);
  show_outputs(c);
  if (check) host::raise_called_process_error(c.returncode, args, c.out, c.err);
  return record(args, c);
}

void install_step(VirtualEnvironment& venv, const char* action, std::vector<std::string> argv,
                  const std::function<void()>& on_hold = {}) {
  // Always chronic, so a failed install step shows its outputs and raises CalledProcessError.
  venv.spinner(action, str_tuple(argv), true, on_hold);
}

// ".[a,b]" for the given groups.
std::string extras_target(const std::vector<std::string>& extras) {
  // {"test", "docs"} gives ".[test,docs]". The callers pass only non-empty lists; an empty one
  // would give ".[]".
  std::string target = ".[";
  for (size_t i = 0; i < extras.size(); ++i) {
    if (i > 0) target += ",";
    target += extras[i];
  }
  return target + "]";
}

// The environment's python with `args`; `args` are Python objects so that the
// record holds them as the caller passed them.
py::object run_python(const VirtualEnvironment& venv, py::list args, py::handle env, bool chronic,
                      bool capture_output) {
  // The env mapping extends the inherited environment here, unlike chronic(), where it replaces
  // it.
  std::vector<std::string> run_env = extended_env(env);
  py::list argv_objects;
  argv_objects.append(decode_path(venv.python()));
  for (py::handle arg : args) argv_objects.append(arg);
  // Three modes: chronic checks and raises; capture_output decodes strictly and never raises on a
  // nonzero code; otherwise the outputs go straight to this process's streams.
  if (chronic) return chronic_step(py::tuple(argv_objects), std::move(run_env), true);
  if (capture_output) {
    // Handed to the caller as the host's subprocess would: strict.
    Captured c = run_captured(to_argv(argv_objects), std::move(run_env), host::Undecodable::raise);
    return record(argv_objects, c);
  }
  process::Command command;
  command.argv = to_argv(argv_objects);
  command.env = std::move(run_env);
  // Text the interpreter still buffers is written before the child writes to the same streams, so
  // it comes out in order.
  host::flush_both();
  std::unique_ptr<process::Child> child = host::spawn(command);
  host::wait(*child, {}, kSliceMs);
  // Nothing was captured, so the record holds None for both outputs.
  return host::completed_process(argv_objects, child->returncode(), py::none(), py::none());
}

}  // namespace

std::string spinner_line(const std::string& name, size_t tick) {
  // The tick wraps around the ten frames: tick 12 picks frame 2, giving "name: [⠹]".
  return name + ": [" + SPINNER_FRAMES[tick % std::size(SPINNER_FRAMES)] + "]";
}

VirtualEnvironment::VirtualEnvironment(const std::string& path) {
  // Made absolute and links resolved, so python and pip are absolute paths under its bin.
  path_ = files::real_path(host::absolute(path));
  python_ = files::posix_join(files::posix_join(path_, "bin"), "python");
  pip_ = files::posix_join(files::posix_join(path_, "bin"), "pip");
  ensure();
  // Runs on every construction, even for an environment that already exists.
  ensure_pip();
}

bool VirtualEnvironment::exists() const {
  // Complete only when the directory, its python and its pip all exist.
  return files::exists_or_missing(path_) && files::exists_or_missing(python_) &&
         files::exists_or_missing(pip_);
}

py::object VirtualEnvironment::chronic(py::tuple args, py::object env, bool check) {
  return chronic_step(std::move(args), complete_env(env), check);
}

py::object VirtualEnvironment::spinner(const std::string& action, py::tuple args, bool chronic,
                                       const std::function<void()>& on_hold) {
  // Not a terminal: "action..." is printed once, with no spinner. A non-chronic step keeps its
  // outputs only in the record, even when it fails.
  if (!host::stdout_isatty()) {
    host::print_out(py::str(action + "..."));
    if (chronic) return chronic_step(args, std::nullopt, true, on_hold);
    return record(args, run_captured(to_argv(args), std::nullopt, kStepText, {}, on_hold));
  }

  // Frame 0 is drawn before the child starts; each tick then redraws the line over itself with the
  // next frame.
  host::write_out(spinner_line(action, 0));
  host::flush_out();
  std::vector<std::string> argv = to_argv(args);
  size_t tick = 0;
  // Blanks over the whole line, counted in characters.
  const std::string blank_line =
      "\r" + std::string(py::len(py::str(spinner_line(action, 0))), ' ') + "\r";
  // A notice goes on a line of its own; the spinner goes on below it.
  std::function<void()> on_hold_below;
  if (on_hold) {
    // Clears the spinner so the notice starts at the line's start; the next tick draws the spinner
    // again below the notice. It captures locals by reference, which stay alive until run_captured
    // returns.
    on_hold_below = [&] {
      host::write_out(blank_line);
      host::flush_out();
      on_hold();
    };
  }
  // Set only when run_captured returns; any exception leaves before it is read.
  std::optional<Captured> ran;
  try {
    ran = run_captured(
        std::move(argv), std::nullopt, kStepText,
        [&] {
          host::write_out("\r" + spinner_line(action, ++tick));
          host::flush_out();
        },
        on_hold_below);
  } catch (py::error_already_set& e) {
    // Ctrl-C: its traceback starts on a line of its own, not after the spinner.
    if (e.matches(PyExc_KeyboardInterrupt)) {
      // Writing the newline may itself fail; that error is dropped, so the KeyboardInterrupt is
      // what propagates.
      try {
        host::write_out("\n");
        host::flush_out();
      } catch (py::error_already_set&) {
      }
    }
    throw;
  }
  Captured& c = *ran;
  // Blanks the spinner before any outputs or the record.
  host::write_out(blank_line);
  // Only a chronic step raises; otherwise a failure comes back as a record with its nonzero code.
  if (chronic && c.returncode != 0) {
    show_outputs(c);
    host::raise_called_process_error(c.returncode, args, c.out, c.err);
  }
  return record(args, c);
}

void VirtualEnvironment::ensure() {
  // Only an incomplete environment is created; --upgrade lets an existing directory be brought up
  // to date.
  if (exists()) return;
  install_step(*this, "Creating virtual environment",
               {"python", "-m", "venv", "--system-site-packages", "--upgrade", path_});
}

void VirtualEnvironment::ensure_pip() {
  // -u makes ensurepip's python unbuffered.
  install_step(*this, "Ensuring pip is installed", {python_, "-um", "ensurepip"});
  // pip removes itself before it installs its successor: cut short in
  // between, it leaves an environment whose pip is gone for good. So an
  // interrupt lets this step finish first.
  const std::string name = path_.substr(path_.rfind('/') + 1);
  // The message runs only when a first interrupt comes during this step.
  install_step(*this, "Upgrading pip", {pip_, "install", "--upgrade", "pip"}, [&name] {
    host::print_err(py::str("Finishing the pip upgrade first, so that " + name +
                            " stays usable; press Ctrl-C again to stop at once."));
  });
}

void VirtualEnvironment::ensure_build_tools() {
  install_step(*this, "Installing build tools", {pip_, "install", "build", "wheel"});
}

void VirtualEnvironment::ensure_test_tools() {
  install_step(*this, "Installing test tools", {pip_, "install", "-e", ".[test]"});
}

void VirtualEnvironment::ensure_lint_tools(const std::vector<std::string>& extras) {
  std::vector<std::string> argv = {pip_,      "install", "ruff",  "vulture",
                                   "basedpyright", "dodgy",   "pyroma"};
  // With extras, the project is also installed editable with those groups in the same pip call.
  if (!extras.empty()) {
    argv.push_back("-e");
    argv.push_back(extras_target(extras));
  }
  install_step(*this, "Installing lint tools", std::move(argv));
}

void VirtualEnvironment::install(const std::vector<std::string>& extras) {
  std::vector<std::string> argv = {pip_, "install", "--quiet", "--editable"};
  // With no extras, only the project itself is installed.
  argv.push_back(extras.empty() ? "." : extras_target(extras));
  install_step(*this, "Installing requirements", std::move(argv));
}

py::object VirtualEnvironment::run(const std::vector<std::string>& args, py::object env,
                                   bool chronic, bool capture_output) {
  // The strings become str objects first, so the record holds str arguments.
  return run_python(*this, host::decode_paths(args), env, chronic, capture_output);
}

std::unique_ptr<VirtualEnvironment> get_venv() {
  // The relative ".venv" is resolved against the working directory in the constructor, which may
  // create it and run the pip steps.
  return std::make_unique<VirtualEnvironment>(".venv");
}

void bind(py::module_& m) {
  // Exact documentation strings; the "name(...)\n--\n\n" head becomes the
  // host's __text_signature__, so inspect.signature() works too.
  py::options options;
  // Stops pybind11 from writing its own signature line, so each documentation string's head is
  // used as it stands.
  options.disable_function_signatures();

  // What a Python unit imports is an attribute of it, where callers and tests
  // that patch it look for it.
  m.attr("os") = py::module_::import("os");
  m.attr("subprocess") = py::module_::import("subprocess");
  m.attr("sys") = py::module_::import("sys");

  py::list frames;
  // Built from the same array spinner_line uses, so both show the same frames.
  for (const char* frame : SPINNER_FRAMES) frames.append(py::str(frame));
  m.attr("SPINNER_FRAMES") = frames;

  using host::by_reference;
  py::class_<VirtualEnvironment>(m, "VirtualEnvironment", "Manages a virtual environment.")
      .def(py::init([](py::object path) {
             // The path goes through encode_path, as every other argument does.
             return std::make_unique<VirtualEnvironment>(encode_path(path));
           }),
           py::arg("path"),
           "__init__(self, path)\n--\n\n"
           "Use the virtual environment at path (made absolute, links resolved),\n"
           "creating it when incomplete and bringing its pip up to date.")
      .def_property_readonly("path",
                             [](const VirtualEnvironment& self) { return decode_path(self.path()); })
      .def_property_readonly("python",
                             [](const VirtualEnvironment& self) { return decode_path(self.python()); })
      .def_property_readonly("pip",
                             [](const VirtualEnvironment& self) { return decode_path(self.pip()); })
      .def_property_readonly("exists", by_reference(&VirtualEnvironment::exists),
                             "Check if virtual environment exists.")
      .def(
          "_chronic",
          [](VirtualEnvironment& self, py::args args, py::object env, bool check) {
            // Positional arguments after self become the step's argv.
            return self.chronic(py::tuple(args), env, check);
          },
          py::kw_only(), py::arg("env") = py::none(), py::arg("check") = true,
          "_chronic(self, *args, env=None, check=True)\n--\n\n")
      .def(
          "_spinner",
          [](VirtualEnvironment& self, const std::string& action, py::args args, bool chronic) {
            return self.spinner(action, py::tuple(args), chronic);
          },
          py::arg("action"), py::kw_only(), py::arg("chronic") = false,
          "_spinner(self, action, *args, chronic=False)\n--\n\n")
      .def("ensure", by_reference(&VirtualEnvironment::ensure), "ensure(self)\n--\n\n")
      .def("ensure_pip", by_reference(&VirtualEnvironment::ensure_pip),
           "ensure_pip(self)\n--\n\n")
      .def("ensure_build_tools", by_reference(&VirtualEnvironment::ensure_build_tools),
           "ensure_build_tools(self)\n--\n\n"
           "Ensure build and wheel are installed in the venv.")
      .def("ensure_test_tools", by_reference(&VirtualEnvironment::ensure_test_tools),
           "ensure_test_tools(self)\n--\n\n"
           "Ensure pytest is installed in the venv.")
      .def(
          "ensure_lint_tools",
          [](VirtualEnvironment& self, py::object extras) {
            // host::strings turns the Python extras into strings before the C++ method sees them.
            self.ensure_lint_tools(host::strings(extras));
          },
          py::arg("extras"),
          "ensure_lint_tools(self, extras)\n--\n\n"
          "Ensure linting tools are installed in the venv.")
      .def(
          "install",
          [](VirtualEnvironment& self, py::args extras) { self.install(host::strings(extras)); },
          "install(self, *extras)\n--\n\n"
          "Install the package with optional extras.\n"
          "\n"
          "        Args:\n"
          "            extras: List of extra dependency groups to install.\n"
          "        ")
      .def(
          "run",
          [](VirtualEnvironment& self, py::args args, py::object env, bool chronic,
             bool capture_output) {
            // The Python objects go to run_python unchanged, so the record holds them as the
            // caller passed them.
            return run_python(self, py::list(args), env, chronic, capture_output);
          },
          py::kw_only(), py::arg("env") = py::none(), py::arg("chronic") = false,
          py::arg("capture_output") = false,
          "run(self, *args, env=None, chronic=False, capture_output=False)\n--\n\n"
          "Run a command in the virtual environment.\n"
          "\n"
          "        Args:\n"
          "            *args: Command and arguments to run.\n"
          "            env: Additional environment variables.\n"
          "\n"
          "        Returns:\n"
          "            CompletedProcess instance.\n"
          "        ");

  // Returns a new environment at each call, and each call runs the constructor's steps again.
  m.def("get_venv", &get_venv,
        "get_venv()\n--\n\n"
        "Get the virtual environment of the current directory (.venv).");
}

}  // namespace korvi::venv
