// The project's virtual environment and the step runner behind its spinner.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvi::venv {

namespace py = pybind11;

// The spinner's frames, shown in turn, one character each.
inline constexpr const char* SPINNER_FRAMES[] = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                 "⠴", "⠦", "⠧", "⠇", "⠏"};
// The line that shows `name` at work, "name: [⠋]", at the spinner's `tick`-th
// frame (counted from 0, round and round the frames).
std::string spinner_line(const std::string& name, size_t tick);

class VirtualEnvironment {
 public:
  // Resolves `path`, creates the environment when incomplete, runs the two pip steps.
  explicit VirtualEnvironment(const std::string& path);

  const std::string& path() const { return path_; }
  const std::string& python() const { return python_; }
  const std::string& pip() const { return pip_; }
  bool exists() const;

  // Run silently; on failure print the outputs and (with check) raise
  // CalledProcessError. `env` None inherits, otherwise the complete environment.
  py::object chronic(py::tuple args, py::object env = py::none(), bool check = true);
  // Run behind the progress line (spinner on a terminal, "action..." otherwise).
  // With `on_hold`, a step that a first interrupt lets finish, saying so
  // through `on_hold` (host::wait_finishing).
  py::object spinner(const std::string& action, py::tuple args, bool chronic = false,
                     const std::function<void()>& on_hold = {});

  void ensure();
  void ensure_pip();
  void ensure_build_tools();
  void ensure_test_tools();
  void ensure_lint_tools(const std::vector<std::string>& extras);
  void install(const std::vector<std::string>& extras);
  // The environment's python with `args`; `env` adds to the inherited environment.
  py::object run(const std::vector<std::string>& args, py::object env = py::none(),
                 bool chronic = false, bool capture_output = false);

 private:
  std::string path_;
  std::string python_;
  std::string pip_;
};

// The environment in ".venv" of the working directory.
std::unique_ptr<VirtualEnvironment> get_venv();

void bind(py::module_& m);

}  // namespace korvi::venv
