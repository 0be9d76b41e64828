#include "template.hpp"

#include <cstdio>
#include <string>

namespace korvi::templates {

namespace {

// The content of a TOML basic string: backslash, double quote and the control
// characters escaped. Those are all ASCII, so working on the UTF-8 bytes is exact.
std::string toml_basic_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char byte : text) {
    auto c = static_cast<unsigned char>(byte);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
          out += escape;
        } else {
          out.push_back(byte);
        }
    }
  }
  return out;
}

// A value as the template shows it: text as it is, anything else (a licence
// table, None) in its str() form; then escaped. Lone surrogates (a name from a
// command line that was not UTF-8) pass through unchanged: writing the file
// rejects them, as it would reject the unescaped text.
py::str toml_value(py::handle value) {
  py::str text = PyUnicode_Check(value.ptr()) ? py::reinterpret_borrow<py::str>(value)
                                              : py::str(value);
  std::string bytes = text.attr("encode")("utf-8", "surrogatepass").cast<std::string>();
  return py::bytes(toml_basic_escape(bytes)).attr("decode")("utf-8", "surrogatepass");
}

}  // namespace

py::str fill(py::handle text, py::handle values) {
  return text.attr("format_map")(values);
}

py::str fill_pyproject(py::handle text, py::handle values) {
  py::dict escaped;
  for (py::handle item : values.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    escaped[pair[0]] = toml_value(pair[1]);
  }
  return fill(text, escaped);
}

}  // namespace korvi::templates
