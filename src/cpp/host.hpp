// The few things every unit needs from the interpreter: its streams, its text
// decoding, its error and result types, and waiting for a child without
// holding the GIL. One way to print, one way to raise.
#pragma once

#include <pybind11/pybind11.h>

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"

namespace korvi::host {

namespace py = pybind11;

// --- output, through sys.stdout / sys.stderr -------------------------------
void write_out(const std::string& text);
// print(obj) / print(obj, file=sys.stderr): str(obj) and a line end.
void print_out(py::handle obj);
void print_err(py::handle obj);
void flush_out();
// Flush both streams; call before a child writes to the same terminal.
void flush_both();
bool stdout_isatty();
bool stdin_isatty();

// --- text -------------------------------------------------------------------
// What becomes of bytes that are not valid in the locale's encoding: an error,
// for text handed to a Python caller, or U+FFFD, for text that is only shown.
enum class Undecodable { raise, replace };
// Child output as text mode makes it: the locale's encoding, with "\r\n" and
// "\r" turned into "\n". The output's bytes are used up: on success and on
// error it is left empty. ASCII output of a child started by spawn (below)
// becomes the result itself, without a copy.
py::str decode_output(process::Output& output, Undecodable undecodable);
// A file name as os.fsdecode gives it (undecodable bytes kept as surrogates),
// and back as os.fsencode gives it (str, bytes or any os.PathLike); a null
// byte in it raises ValueError.
py::str decode_path(const std::string& path);
// The items of a Python sequence of str, as UTF-8 text.
std::vector<std::string> strings(py::handle items);
// An argument list back as a list of str, each as decode_path makes it.
py::list decode_paths(const std::vector<std::string>& paths);
std::string encode_path(py::handle path);
// An option's text as encode_path takes it, or nothing for None.
std::optional<std::string> optional_path(py::handle value);
// The same for a bound parameter that takes str or None (a template, so that
// an attribute lookup is never taken for one).
template <typename Text>
  requires std::same_as<Text, py::str>
std::optional<std::string> optional_path(const std::optional<Text>& value) {
  return value ? optional_path(py::handle(*value)) : std::nullopt;
}

// --- errors: set the Python error, then throw error_already_set -------------
[[noreturn]] void raise(PyObject* type, const std::string& message);
// An exception whose only argument is `value` (AssertionError(value), KeyError(key)).
[[noreturn]] void raise_with(PyObject* type, py::handle value);
// OSError subclass chosen by errno, with the file name, as open() raises it.
[[noreturn]] void raise_os_error(int error_number, const std::string& filename);
// The same with the file name object the host would report (a str or a Path).
[[noreturn]] void raise_os_error(int error_number, py::handle filename);
[[noreturn]] void raise_spawn_error(const process::SpawnError& error);
// raise SystemExit(status)
[[noreturn]] void exit(int status);

// --- subprocess records -----------------------------------------------------
py::object completed_process(py::handle args, int returncode, py::handle out,
                             py::handle err);
[[noreturn]] void raise_called_process_error(int returncode, py::handle args,
                                             py::handle out, py::handle err);

// --- environment --------------------------------------------------------------
// The interpreter's view of the environment (os.environb, which is what a
// Python caller copies: it differs from the C environ when a library called
// setenv), "NAME=value" each.
std::vector<std::string> environment();

// --- children -----------------------------------------------------------------
// Start a child; a spawn failure is raised as the matching OSError, and an
// argument or environment entry holding a NUL as ValueError, as subprocess does.
// Captured outputs are read into text storage: the str objects that
// decode_output returns. Only for threads that may take the GIL.
std::unique_ptr<process::Child> spawn(const process::Command& command);
// Wait for the child in slices of `slice_ms` with the GIL released, checking
// for signals at every slice and calling `on_tick` after each slice in which
// the child is still running. On any error (Ctrl-C included) the child is
// killed and reaped before the error goes on.
void wait(process::Child& child, const std::function<void()>& on_tick = {},
          int slice_ms = 100);
// The same for a child that must not be cut short: a first interrupt (Ctrl-C,
// SIGTERM or SIGHUP) lets it finish, for up to signals::kFinishBound, and then
// goes on; `on_hold` runs once, when one is first held back, to say so. A
// second interrupt ends it at once.
void wait_finishing(process::Child& child, const std::function<void()>& on_tick, int slice_ms,
                    const std::function<void()>& on_hold);

// --- the file system --------------------------------------------------------
// The working directory as an absolute path (os.getcwd).
std::string current_directory();
// `path` made absolute against the working directory, as text (os.path.abspath
// before it normalises).
std::string absolute(const std::string& path);
// The host's Path.exists(), following links: an error other than those that
// mean "not there" is raised.
bool exists_or_raise(const std::string& path);

// --- binding ------------------------------------------------------------------
// A method without parameters as a callable for pybind11, which binds a member
// pointer with a pointer `self` that None turns into a null `this` (it checks
// for None only where the method has argument annotations). A reference never
// binds to None: such a call raises TypeError.
template <typename Result, typename Class>
auto by_reference(Result (Class::*method)() const) {
  return [method](const Class& self) { return (self.*method)(); };
}
template <typename Result, typename Class>
auto by_reference(Result (Class::*method)()) {
  return [method](Class& self) { return (self.*method)(); };
}

// --- the package ----------------------------------------------------------------
// A data file of the package, read as text.
py::str read_package_text(const char* name);

}  // namespace korvi::host
