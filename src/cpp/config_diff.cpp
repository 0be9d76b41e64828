// config-diff: the project's pyproject.toml against korvi's template, filled
// with the project's own values.
#include <optional>
#include <string>

#include "config.hpp"
#include "coverage.hpp"
#include "host.hpp"
#include "template.hpp"

namespace korvi::config {

namespace {

// Collects config-diff's findings: each is printed at once, and the running count becomes diff's
// return value.
class Findings {
 public:
  void error(const py::str& msg) {
    host::print_err(py::str("ERROR: {}").format(msg));
    ++failed_;
  }
  void error(const char* msg) { error(py::str(msg)); }

  // Every entry of the template's list must be in the project's; order,
  // repeats and extra entries of the project do not matter.
  void diff_list(const char* name, py::handle expected, py::handle actual) {
    // For example, expected ["a", "b"] and actual ["b", "c", "b"] leave {"a"}, so one error names
    // both lists in full.
    py::object difference = as_set(expected).attr("difference")(as_set(actual));
    if (py::len(difference) != 0) {
      error(py::str("{} expected {}, got {}").format(name, expected, actual));
    }
  }

  int count() const { return failed_; }

 private:
  static py::set as_set(py::handle list) {
    // None and empty lists both become an empty set. A template without excludes therefore never
    // reports, while a project without them misses every template entry. Entries must be hashable.
    return PyObject_IsTrue(list.ptr()) ? py::set(py::reinterpret_borrow<py::object>(list))
                                       : py::set();
  }

  int failed_ = 0;
};

bool truthy(py::handle value) {
  int result = PyObject_IsTrue(value.ptr());
  // A failing __bool__ propagates its exception rather than being read as false.
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

py::object or_fallback(py::object value, const char* fallback) {
  // Both None and an empty string are replaced, so the template always gets a usable value.
  return truthy(value) ? value : py::str(fallback);
}

bool is_toml_error(const py::error_already_set& e) {
  return e.matches(py::module_::import("tomllib").attr("TOMLDecodeError"));
}

// The project's file is no TOML document: the reader rejects it, or it is not
// even UTF-8, which the reader requires before it parses anything.
bool is_invalid_project(const py::error_already_set& e) {
  return is_toml_error(e) || e.matches(PyExc_UnicodeDecodeError);
}

// The checks that need the filled template as a configuration.
void compare_with_template(Findings& findings, const ProjectConfig& project,
                           const ProjectConfig& template_config) {
  // The coverage checks evaluate markers against requires-python, so they run only when it is
  // given; diff has already reported it if missing.
  py::object requires_python = project.requires_python();
  if (!requires_python.is_none()) {
    py::object extras = project.extras();
    if (extras.is_none() || !extras.contains("test")) {
      findings.error("'test' optional dependency group is missing.");
    } else {
      // A bare "pytest" requirement is covered by any pytest entry in the test group whose marker
      // covers it.
      py::list pytest;
      pytest.append("pytest");
      py::list uncovered = coverage::requirements_not_satisfied_by(
          pytest, extras[py::str("test")], requires_python);
      if (!uncovered.empty()) findings.error("pytest is not installed in the 'test' extras group.");
    }

    // Each template build requirement must be covered by a project requirement; uncovered ones are
    // listed by their requirement text, comma-separated.
    py::list missing = coverage::requirements_not_satisfied_by(
        template_config.build_system_requires(), project.build_system_requires(), requires_python);
    if (!missing.empty()) {
      findings.error(py::str("build-system.requires: missing coverage for {}")
                         .format(py::str(", ").attr("join")(missing)));
    }
  }

  py::object expected_backend = template_config.build_backend();
  py::object actual_backend = project.build_backend();
  // This uses Python equality, so a template and project that both lack a backend agree.
  if (expected_backend.not_equal(actual_backend)) {
    findings.error(py::str("build-system.build-backend: expected {}, got {}")
                       .format(expected_backend, actual_backend));
  }

  findings.diff_list("tool.pyright.exclude", template_config.pyright_exclude(),
                     project.pyright_exclude());
  findings.diff_list("tool.ruff.exclude", template_config.ruff_exclude(),
                     project.ruff_exclude());
}

}  // namespace

int diff() {
  // The template comes first: without it there is nothing to compare with.
  py::str template_text = host::read_package_text(templates::kPyproject);
  Findings findings;

  std::optional<ProjectConfig> project;
  try {
    // Only invalid content becomes a finding, and it ends the checks with a count of one. Other
    // errors, such as a missing file, reach the caller.
    project.emplace();
  } catch (py::error_already_set& e) {
    if (!is_invalid_project(e)) throw;
    findings.error("pyproject.toml is invalid");
    return findings.count();
  }

  if (project->name().is_none()) {
    findings.error("'pyproject.toml' does not specify a 'name' value.");
  }
  if (project->license().is_none()) {
    findings.error("'pyproject.toml' does not specify a 'license' value.");
  }
  if (project->requires_python().is_none()) {
    findings.error("'pyproject.toml' does not specify a 'requires_python' value.");
  }
  py::object authors = project->authors();
  // "x" placeholders keep the template fillable when no author is given.
  py::object author_name = py::str("x");
  py::object author_email = py::str("x");
  if (authors.is_none() || !truthy(authors)) {
    findings.error("'pyproject.toml' does not specify a 'authors' value.");
  } else {
    // Only the first author fills the template; a missing email arrives as None and is then
    // replaced by "x".
    py::object first = authors[py::int_(0)];
    author_name = first[py::int_(0)];
    author_email = first[py::int_(1)];
  }

  py::dict values;
  values["name"] = or_fallback(project->name(), "x");
  values["description"] = or_fallback(project->description(), "x");
  values["author_name"] = or_fallback(author_name, "x");
  values["author_email"] = or_fallback(author_email, "x");
  // The license is passed as found, even None, without a fallback.
  values["license_spdx"] = project->license();
  values["python_version"] = or_fallback(project->requires_python(), "3");
  py::str filled = templates::fill_pyproject(template_text, values);

  // ProjectConfig reads a BytesIO without closing it, so this function closes it itself on both
  // the normal and the failing path.
  py::object template_io = py::module_::import("io").attr("BytesIO")(filled.attr("encode")("utf-8"));
  try {
    std::optional<ProjectConfig> template_config;
    try {
      template_config.emplace(template_io);
    } catch (py::error_already_set& e) {
      // A filled template that is not TOML is reported and printed between two lines of 38 "=",
      // and the comparisons are skipped; other errors propagate after the stream is closed.
      if (!is_toml_error(e)) throw;
      findings.error("Generated invalid pyproject.toml");
      py::str frame(std::string(38, '='));
      host::print_err(frame);
      host::print_err(filled);
      host::print_err(frame);
    }
    if (template_config) compare_with_template(findings, *project, *template_config);
  } catch (...) {
    template_io.attr("close")();
    throw;
  }
  template_io.attr("close")();
  return findings.count();
}

}  // namespace korvi::config
