// Wheels built and tested in manylinux and musllinux containers, which end with korvi.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace korvi::wheel {

namespace py = pybind11;

// The registry host that serves the manylinux and musllinux build images.
inline constexpr const char* MANYLINUX_REGISTRY = "quay.io/pypa/";
// Run privileged with "--install all": registers QEMU handlers for every architecture.
inline constexpr const char* BINFMT_IMAGE = "tonistiigi/binfmt";
// The address git is given in the test container; it never leaves it.
inline constexpr const char* TEST_GIT_EMAIL = "test-runner@localhost";

// An architecture or Python version reaches the container scripts in a glob
// and between double quotes, and docker's arguments: only ASCII letters,
// digits, '.', '_' and '-' are taken, none of which means anything to a shell.
// The message that rejects `value` as `name`, or empty when it is safe.
std::string unsafe_value_message(const std::string& name, const std::string& value);

bool check_docker();
std::string get_python_interpreter(const std::string& python_version);
std::string get_manylinux_image(const std::string& arch, const std::string& libc);
void build_manylinux_wheel(bool native, const std::string& arch, const std::string& libc,
                           const std::string& python,
                           const std::optional<std::string>& setup);
// `wheel_path`: a Path, or None to take the first wheel found in wheelhouse/ or dist/.
void test_manylinux_wheel(py::object wheel_path, const std::optional<std::string>& arch,
                          const std::optional<std::string>& libc,
                          const std::optional<std::string>& python,
                          const std::optional<std::string>& setup);

void bind(py::module_& m);

}  // namespace korvi::wheel
