#include "version.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace korvi::version {

namespace {

// The "Version" field of a distribution's metadata text, read as the host's
// metadata parser reads it, for the plain shape that installers write: header
// lines up to the first blank line, the field on one line. Anything else
// (an envelope line, a folded value, a line that is no header, no such field)
// answers false, and the caller asks the host's parser instead.
bool plain_version_field(const std::string& text, std::string& version) {
  size_t at = 0;
  bool in_header = false;  // a continuation line needs a header before it
  while (at < text.size()) {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    size_t next = end;
    if (next < text.size()) next += text.compare(next, 2, "\r\n") == 0 ? size_t{2} : size_t{1};
    if (line.empty()) return false;  // the headers ended without the field
    if (line[0] == ' ' || line[0] == '\t') {
      if (!in_header) return false;
      at = next;
      continue;
    }
    if (line.rfind("From ", 0) == 0) return false;
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (size_t i = 0; i < colon; ++i) {
      // Header names are printable ASCII without blanks (or colons).
      if (line[i] < '!' || line[i] > '~') return false;
    }
    in_header = true;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "version") {
      if (next < text.size() && (text[next] == ' ' || text[next] == '\t')) return false;
      std::string_view value = line.substr(colon + 1);
      value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
      version.assign(value);
      return true;
    }
    at = next;
  }
  return false;
}

// importlib.metadata.version("korvi"): the distribution found as the host
// finds it, its version read without loading the host's mail parser where
// the metadata is plain. A `version` put in the host's place is called as is.
py::object installed_version(py::module_& metadata) {
  py::object version_of = metadata.attr("version");
  py::object globals = py::getattr(version_of, "__globals__", py::none());
  if (!globals.is(metadata.attr("__dict__"))) return version_of("korvi");
  py::object dist = metadata.attr("distribution")("korvi");
  if (py::type::of(dist).is(metadata.attr("PathDistribution"))) {
    py::object text = dist.attr("read_text")("METADATA");
    std::string version;
    if (py::isinstance<py::str>(text) && plain_version_field(text.cast<std::string>(), version)) {
      return py::str(version);
    }
  }
  return dist.attr("version");
}

}  // namespace

void bind(py::module_& m) {
  py::module_ metadata = py::module_::import("importlib.metadata");
  py::object not_found = metadata.attr("PackageNotFoundError");
  m.attr("PackageNotFoundError") = not_found;
  m.attr("version") = metadata.attr("version");
  try {
    m.attr("__version__") = installed_version(metadata);
  } catch (py::error_already_set& e) {
    if (!e.matches(not_found)) throw;
    m.attr("__version__") = "dev";
  }
}

}  // namespace korvi::version
