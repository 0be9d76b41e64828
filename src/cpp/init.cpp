// `korvi init`: a new project from the two templates, never overwriting.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "cli.hpp"
#include "files.hpp"
#include "host.hpp"
#include "template.hpp"

namespace korvi::cli {

namespace {

// Any entry of that name counts, a dangling link included: it is left alone.
bool entry_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// os.makedirs(path, exist_ok=True): an existing directory is fine, anything
// else of that name is not.
void make_dirs(const std::string& path) {
  if (path.empty()) host::raise_os_error(ENOENT, path);
  std::string::size_type pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0777) == 0) continue;
    int error = errno;
    struct stat st;
    bool is_dir = ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // A non-directory on the way is reported by the mkdir below it.
    if (error == EEXIST && (is_dir || pos != std::string::npos)) continue;
    host::raise_os_error(error, part);
  }
}

// A new file of that name (it does not exist), open for writing in the
// platform's text encoding.
py::object create_file(const std::string& path) {
  return py::module_::import("builtins").attr("open")(host::decode_path(path), "x");
}

// The text is made after the target was created and opened, as the template
// is filled; the file is closed whatever happens.
template <typename MakeText>
void write_and_close(py::object file, MakeText make_text) {
  try {
    file.attr("write")(make_text());
  } catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
}

// A project name as packaging tools accept one: ASCII letters and digits,
// with ".", "_" and "-" inside. It also names the package directory and is
// written into the workflow, so nothing else may pass.
bool valid_project_name(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
  if (text == nullptr) {  // surrogates from undecodable bytes: not ASCII either
    PyErr_Clear();
    return false;
  }
  if (size == 0 || !files::is_ascii_alnum(text[0]) || !files::is_ascii_alnum(text[size - 1])) {
    return false;
  }
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (!files::is_plain_name_char(text[i])) return false;
  }
  return true;
}

}  // namespace

py::object get_arg(py::object value, const std::string& prompt) {
  if (!value.is_none() && PyObject_IsTrue(value.ptr())) return value;
  if (host::stdin_isatty()) return py::module_::import("builtins").attr("input")(prompt);
  return py::none();
}

int cmd_init(py::object args, py::object parser) {
  py::object name = get_arg(args.attr("name"), "Project name: ");
  // Told at once, before the other questions: nothing can come of them.
  if (!name.is_none() && !valid_project_name(name)) {
    host::print_err(py::str("Error: invalid project name: ") + py::repr(name));
    return 1;
  }
  py::object description = get_arg(args.attr("description"), "Description: ");
  py::object author_name = get_arg(args.attr("author_name"), "Author name: ");
  py::object author_email = get_arg(args.attr("author_email"), "Author email: ");
  py::object license_spdx = get_arg(py::none(), "License spdx identifier: ");
  for (py::handle value : {name, description, author_name, author_email, license_spdx}) {
    if (value.is_none()) {
      parser.attr("print_usage")();
      return 1;
    }
  }

  if (!entry_exists("pyproject.toml")) {
    py::str text = host::read_package_text(templates::kPyproject);
    py::object file = create_file("pyproject.toml");
    py::dict fields;
    fields["name"] = name;
    fields["description"] = description;
    fields["author_name"] = author_name;
    fields["author_email"] = author_email;
    fields["license_spdx"] = license_spdx;
    fields["python_version"] = ">=3.11";
    write_and_close(file, [&] { return templates::fill_pyproject(text, fields); });
  }

  // The name as the file system takes it (any bytes; a NUL raises ValueError).
  std::string package = host::encode_path(name);
  make_dirs(package);
  const std::string init_py = package + "/__init__.py";
  if (!entry_exists(init_py)) write_and_close(create_file(init_py), [] { return py::str(""); });

  make_dirs(".github/workflows");
  const std::string workflow = ".github/workflows/build.yml";
  if (entry_exists(workflow)) return 0;
  py::str text = host::read_package_text(templates::kWorkflow);
  py::object file = create_file(workflow);
  py::dict fields;
  fields["project_name"] = name;
  write_and_close(file, [&] { return templates::fill(text, fields); });
  return 0;
}

}  // namespace korvi::cli
