#include "coverage.hpp"

#include <initializer_list>
#include <string>

// The packaging library parses requirements, specifier sets and markers,
// orders versions and evaluates markers; the rules of coverage are ours.
namespace korvi::coverage {

namespace {

py::object packaging(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

// A bound or pin read as a version; a prefix pin "==X.*" stands for X.
py::object parse_version(py::handle text) {
  py::str version = py::reinterpret_borrow<py::str>(text);
  if (version.attr("endswith")(".*").cast<bool>()) version = version[py::slice(0, -2, 1)];
  return packaging("packaging.version", "Version")(version);
}

bool has_operator(py::handle specifier, std::initializer_list<const char*> operators) {
  std::string op = specifier.attr("operator").cast<std::string>();
  for (const char* wanted : operators) {
    if (op == wanted) return true;
  }
  return false;
}

// The version text of the set's effective bound among the specifiers with
// one of `operators`, or None when there is none. A set may hold several
// (">=6,>=7.2", ">=0.5,==2.0"); its iteration order is no order to rely on,
// so the highest version wins, and equal versions are told apart by their
// text. Versions are parsed only when there is more than one to order.
py::object effective_bound(py::handle spec, std::initializer_list<const char*> operators) {
  py::list candidates;
  for (py::handle specifier : spec) {
    if (has_operator(specifier, operators)) candidates.append(specifier.attr("version"));
  }
  if (candidates.empty()) return py::none();
  py::object best = candidates[0];
  if (candidates.size() == 1) return best;
  py::object best_key = py::make_tuple(parse_version(best), best);
  for (size_t i = 1; i < candidates.size(); ++i) {
    py::object text = candidates[i];
    py::object key = py::make_tuple(parse_version(text), text);
    if (key > best_key) {
      best = text;
      best_key = key;
    }
  }
  return best;
}

bool version_at_least(py::handle version, py::handle bound) {
  return parse_version(version) >= parse_version(bound);
}

// Only ordinary errors (Exception and its subclasses) skip an environment;
// an interrupt goes on.
bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// The requirements of one side, grouped by normalised name in the order in
// which each name first occurs.
py::dict group_by_name(const py::list& requirements) {
  py::object canonicalize_name = packaging("packaging.utils", "canonicalize_name");
  py::dict groups;
  for (py::handle req : requirements) {
    py::object key = canonicalize_name(req.attr("name"));
    if (!groups.contains(key)) groups[key] = py::list();
    groups[key].cast<py::list>().append(req);
  }
  return groups;
}

py::list parse_requirements(py::handle texts) {
  py::object requirement = packaging("packaging.requirements", "Requirement");
  py::list parsed;
  for (py::handle text : texts) parsed.append(requirement(text));
  return parsed;
}

bool requirement_covers(py::handle expected, py::handle actual, py::handle requires_python) {
  if (!marker_covers(expected.attr("marker"), actual.attr("marker"), requires_python)) {
    return false;
  }
  py::set expected_extras(expected.attr("extras"));
  py::set actual_extras(actual.attr("extras"));
  if (!(expected_extras <= actual_extras)) return false;
  return specifier_covers(expected.attr("specifier"), actual.attr("specifier"));
}

}  // namespace

py::object get_min_version(py::handle spec) { return effective_bound(spec, {">=", "=="}); }

bool specifier_covers(py::handle exp_spec, py::handle act_spec) {
  py::object exp_exact = effective_bound(exp_spec, {"=="});
  if (exp_exact.is_none()) {
    py::object exp_min = get_min_version(exp_spec);
    if (exp_min.is_none()) return true;
    py::object act_min = get_min_version(act_spec);
    if (act_min.is_none()) return false;
    return version_at_least(act_min, exp_min);
  }
  py::object act_exact = effective_bound(act_spec, {"=="});
  if (act_exact.is_none()) {
    // No actual pin, so any bound here is a ">=".
    py::object act_min = get_min_version(act_spec);
    if (act_min.is_none()) return false;
    return version_at_least(act_min, exp_exact);
  }
  // Two pins are compared as written: ==1.0 and ==1.0.0 are different pins.
  return exp_exact.equal(act_exact);
}

py::list generate_marker_environments(py::handle requires_python) {
  py::object spec = packaging("packaging.specifiers", "SpecifierSet")(requires_python);
  py::object min_ver = effective_bound(spec, {">="});
  // Without a ">=" the whole text stands for the version (==3.11 stays ==3.11).
  py::str test_version(min_ver.is_none() ? py::reinterpret_borrow<py::object>(requires_python)
                                         : min_ver);
  py::str full_version(test_version + py::str(".0"));
  py::list environments;
  for (const char* platform : {"linux", "darwin", "win32"}) {
    std::string system(platform);
    system[0] = static_cast<char>(system[0] - 'a' + 'A');
    py::dict environment;
    environment["python_version"] = test_version;
    environment["python_full_version"] = full_version;
    environment["sys_platform"] = platform;
    environment["platform_system"] = system;
    environments.append(environment);
  }
  return environments;
}

bool marker_covers(py::handle exp_marker, py::handle act_marker, py::handle requires_python) {
  if (act_marker.is_none() || exp_marker.equal(act_marker)) return true;
  py::list environments = generate_marker_environments(requires_python);
  for (py::handle environment : environments) {
    try {
      bool exp_result =
          exp_marker.is_none() ||
          py::bool_(exp_marker.attr("evaluate")(py::arg("environment") = environment));
      bool act_result =
          py::bool_(act_marker.attr("evaluate")(py::arg("environment") = environment));
      if (exp_result && !act_result) return false;
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
    }
  }
  return true;
}

py::list requirements_not_satisfied_by(py::handle expected, py::handle actual,
                                       py::handle requires_python) {
  py::list expected_reqs = parse_requirements(expected);
  py::list actual_reqs = parse_requirements(actual);
  py::dict expected_by_name = group_by_name(expected_reqs);
  py::dict actual_by_name = group_by_name(actual_reqs);

  py::list not_covered;
  for (auto [name, wanted] : expected_by_name) {
    if (!actual_by_name.contains(name)) {
      for (py::handle requirement : wanted) not_covered.append(py::str(requirement));
      continue;
    }
    py::object candidates = actual_by_name[name];
    for (py::handle requirement : wanted) {
      bool covered = false;
      for (py::handle candidate : candidates) {
        if (requirement_covers(requirement, candidate, requires_python)) {
          covered = true;
          break;
        }
      }
      if (!covered) not_covered.append(py::str(requirement));
    }
  }
  return not_covered;
}

}  // namespace korvi::coverage
