#include "wheel.hpp"

#include <pybind11/stl.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "files.hpp"
#include "host.hpp"

namespace korvi::wheel {

namespace {

// The directories searched for a wheel to test, in this order.
constexpr const char* kWheelDirs[] = {"wheelhouse", "dist"};

std::string text_of(const std::optional<std::string>& value) { return value ? *value : "None"; }

// The setup text goes in as given; absent and empty both leave its line empty.
std::string setup_text(const std::optional<std::string>& setup) { return setup ? *setup : ""; }

// The project directory, mounted at /src in every container.
std::string mount() {
  return host::current_directory() + ":/src";
}

// A docker child with its output passed through; a failure raises
// CalledProcessError with the status and the argument list.
void run_docker(const std::vector<std::string>& argv) {
  host::flush_both();
  process::Spec spec;
  spec.argv = argv;
  std::unique_ptr<process::Child> child = host::spawn(spec);
  host::wait(*child);
  if (child->returncode() != 0) {
    host::raise_called_process_error(child->returncode(), host::decode_paths(argv), py::none(), py::none());
  }
}

void require_docker() {
  if (check_docker()) return;
  host::print_err(py::str("Error: Docker is not available"));
  host::exit(1);
}

// QEMU handlers for every architecture, so that foreign images run here.
void register_emulators() {
  run_docker({"docker", "run", "--privileged", "--rm", BINFMT_IMAGE, "--install", "all"});
}

std::string build_script(const std::string& tag, const std::optional<std::string>& setup,
                         const std::vector<std::string>& flags, bool native,
                         const std::string& arch) {
  std::string joined_flags;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (i > 0) joined_flags += " ";
    joined_flags += flags[i];
  }
  const std::string wheels = "dist/*_" + arch + ".whl";
  std::string script = "\nset -e\nmanylinux-interpreters ensure \"";
  script += tag;
  script += "\"\nPATH=\"/opt/python/";
  script += tag;
  script += "/bin:$PATH\"\ncd /src\n";
  script += setup_text(setup);
  script += "\nrm -rf build/\npython -m pip install --upgrade build\npython -m build --wheel ";
  script += joined_flags;
  script += "\n";
  script += native ? "auditwheel repair " + wheels : "";
  // dist/ is always there after a build; the egg-info and build directories
  // only with some backends and layouts, so each is handed over when present.
  script +=
      "\nowner=$(stat -c '%u:%g' .)\n"
      "chown -R \"$owner\" dist/; for d in *.egg-info/ build/; do "
      "if [ -d \"$d\" ]; then chown -R \"$owner\" \"$d\"; fi; done\n";
  script += native ? "rm -f " + wheels : "";
  script += "\n";
  script += native ? "mv wheelhouse/* dist/" : "";
  script += "\nrm -rf wheelhouse/\n";
  return script;
}

// The text between double quotes in a POSIX shell: only these four keep a
// meaning there, and a backslash makes each literal.
std::string double_quoted_literal(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string test_script(const std::string& wheel, const std::optional<std::string>& setup) {
  std::string script = "\nset -e\ncd /src\n";
  script += setup_text(setup);
  script += "\npip install --root-user-action=ignore \"";
  script += double_quoted_literal(wheel);
  script += "\"[test]\ngit config --global user.email '";
  script += TEST_GIT_EMAIL;
  script +=
      "'\ngit config --global user.name \"Test Runner\"\n"
      "git config --global init.defaultBranch trunk\n"
      "mkdir -p /tmp/test\n"
      "cd /tmp/test;\n"
      "cp -r /src/tests .\n"
      "python -m pytest -vv tests\n";
  return script;
}

// --- file name patterns, matched as the host's fnmatch matches them --------

// A file name as code points, as the host decodes it: UTF-8, with every byte
// of an invalid sequence kept as one surrogate (U+DC80 to U+DCFF).
std::u32string code_points(const std::string& bytes) {
  std::u32string out;
  size_t i = 0;
  const size_t n = bytes.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char b = byte(i);
    size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t cp = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    bool valid = length > 0 && i + length <= n;
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (byte(i + k) & 0xC0) == 0x80;
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && cp >= kMinimum[length] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (valid) {
      out.push_back(cp);
      i += length;
    } else {
      out.push_back(0xDC00 + b);
      i += 1;
    }
  }
  return out;
}

struct Token {
  enum Kind { kStar, kAny, kChar, kSet, kNever };
  explicit Token(Kind kind_, char32_t ch_ = 0) : kind(kind_), ch(ch_) {}

  Kind kind;
  char32_t ch;
  bool negate = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // single characters as ranges of one

  bool matches(char32_t c) const {
    switch (kind) {
      case kAny:
        return true;
      case kChar:
        return c == ch;
      case kSet: {
        bool in = false;
        for (const auto& [low, high] : ranges) in = in || (low <= c && c <= high);
        return in != negate;
      }
      default:
        return false;
    }
  }
};

// A bracket expression, its body pat[i, j) already delimited: split at the
// hyphens that make ranges, ranges running backwards folded away, then read
// as a character class.
Token bracket(const std::u32string& pat, size_t i, size_t j) {
  std::vector<std::u32string> chunks;
  std::u32string stuff = pat.substr(i, j - i);
  if (stuff.find(U'-') == std::u32string::npos) {
    chunks.push_back(stuff);
  } else {
    size_t k = pat[i] == U'!' ? i + 2 : i + 1;
    for (;;) {
      size_t found = k < j ? pat.find(U'-', k) : std::u32string::npos;
      if (found == std::u32string::npos || found >= j) break;
      chunks.push_back(pat.substr(i, found - i));
      i = found + 1;
      k = found + 3;
    }
    std::u32string last = pat.substr(i, j - i);
    if (!last.empty()) {
      chunks.push_back(last);
    } else {
      chunks.back() += U'-';
    }
    for (size_t m = chunks.size() - 1; m > 0; --m) {
      if (chunks[m - 1].back() > chunks[m].front()) {
        chunks[m - 1] = chunks[m - 1].substr(0, chunks[m - 1].size() - 1) + chunks[m].substr(1);
        chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(m));
      }
    }
  }
  // The class body: literal characters, and the hyphens between chunks that
  // make ranges.
  struct Item {
    char32_t ch;
    bool range;
  };
  std::vector<Item> items;
  for (size_t c = 0; c < chunks.size(); ++c) {
    if (c > 0) items.push_back({U'-', true});
    for (char32_t ch : chunks[c]) items.push_back({ch, false});
  }
  Token token(Token::kSet);
  if (items.empty()) return Token(Token::kNever);
  if (items.size() == 1 && items[0].ch == U'!' && !items[0].range) return Token(Token::kAny);
  size_t p = 0;
  if (items[0].ch == U'!' && !items[0].range) {
    token.negate = true;
    p = 1;
  }
  while (p < items.size()) {
    char32_t low = items[p].ch;
    if (p + 2 < items.size() && items[p + 1].range) {
      token.ranges.emplace_back(low, items[p + 2].ch);
      p += 3;
    } else {
      token.ranges.emplace_back(low, low);
      p += 1;
    }
  }
  return token;
}

std::vector<Token> compile_pattern(const std::u32string& pat) {
  std::vector<Token> tokens;
  size_t i = 0;
  const size_t n = pat.size();
  while (i < n) {
    char32_t c = pat[i++];
    if (c == U'*') {
      if (tokens.empty() || tokens.back().kind != Token::kStar) tokens.emplace_back(Token::kStar);
    } else if (c == U'?') {
      tokens.emplace_back(Token::kAny);
    } else if (c == U'[') {
      size_t j = i;
      if (j < n && pat[j] == U'!') ++j;
      if (j < n && pat[j] == U']') ++j;
      while (j < n && pat[j] != U']') ++j;
      if (j >= n) {
        tokens.emplace_back(Token::kChar, U'[');
      } else {
        tokens.push_back(bracket(pat, i, j));
        i = j + 1;
      }
    } else {
      tokens.emplace_back(Token::kChar, c);
    }
  }
  return tokens;
}

// The whole name against the tokens; a star takes any run of characters.
bool match_tokens(const std::vector<Token>& tokens, const std::u32string& name) {
  size_t t = 0, s = 0;
  size_t star = std::string::npos, star_s = 0;
  while (s < name.size()) {
    if (t < tokens.size() && tokens[t].kind == Token::kStar) {
      star = t++;
      star_s = s;
    } else if (t < tokens.size() && tokens[t].matches(name[s])) {
      ++t;
      ++s;
    } else if (star != std::string::npos) {
      t = star + 1;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == Token::kStar) ++t;
  return t == tokens.size();
}

// The first wheel of the first directory that has one: those for `arch`
// first, any wheel when there is none, in listing order. Empty when none.
std::string find_wheel(const std::string& arch) {
  const std::vector<Token> for_arch = compile_pattern(code_points("*_" + arch + ".whl"));
  const std::vector<Token> any_wheel = compile_pattern(code_points("*.whl"));
  for (const char* dir : kWheelDirs) {
    int is_dir = files::is_dir(dir);
    if (is_dir < 0) host::raise_os_error(-is_dir, dir);
    if (is_dir == 0) continue;
    std::vector<files::Entry> entries;
    int error = files::list_directory(dir, entries);
    if (error == EACCES || error == EPERM) continue;
    if (error != 0) host::raise_os_error(error, dir);
    std::vector<std::u32string> names;
    for (const files::Entry& entry : entries) names.push_back(code_points(entry.name));
    for (const std::vector<Token>* pattern : {&for_arch, &any_wheel}) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (match_tokens(*pattern, names[i])) return std::string(dir) + "/" + entries[i].name;
      }
    }
  }
  return "";
}

std::string rust_snippet(const std::string& libc) {
  if (libc == "musl") {
    return "apk add --no-cache gcc musl-dev python3-dev libffi-dev openssl-dev cargo pkgconfig;";
  }
  if (libc == "glibc") {
    return "apt-get update;DEBIAN_FRONTEND=\"noninteractive\" apt-get install -y rustc cargo;";
  }
  host::raise(PyExc_NotImplementedError, "ERROR: Unknown libc " + libc);
}

}  // namespace

bool check_docker() {
  process::Spec spec;
  spec.argv = {"docker", "--version"};
  spec.discard = true;
  std::unique_ptr<process::Child> child;
  try {
    child = host::spawn(spec);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_FileNotFoundError)) return false;
    throw;
  }
  host::wait(*child);
  return child->returncode() == 0;
}

std::string get_python_interpreter(const std::string& python_version) {
  std::string digits;
  for (char c : python_version) {
    if (c != '.') digits.push_back(c);
  }
  return "cp" + digits + "-cp" + digits;
}

std::string get_manylinux_image(const std::string& arch, const std::string& libc) {
  if (libc == "musl") return "musllinux_1_2_" + arch;
  if (arch == "armv7l") return "manylinux_2_35_" + arch;
  if (arch == "riscv64") return "manylinux_2_39_" + arch;
  return "manylinux_2_34_" + arch;
}

void build_manylinux_wheel(bool native, const std::string& arch, const std::string& libc,
                           const std::string& python, const std::optional<std::string>& setup) {
  require_docker();
  const std::string image = get_manylinux_image(arch, libc);
  const std::string tag = get_python_interpreter(python);
  std::vector<std::string> flags;
  if (!native) flags.push_back("--config-setting=build_with_nuitka=false");
  const std::string script = build_script(tag, setup, flags, native, arch);

  host::print_out(py::str("Building manylinux wheel for " + arch + " (" + libc + ") with Python " +
                          python + "..."));
  if (arch != "x86_64") register_emulators();
  run_docker({"docker", "run", "--rm", "-v", mount(),
              std::string(MANYLINUX_REGISTRY) + image + ":latest", "/bin/bash", "-ec", script});
  host::print_out(py::str("Manylinux wheel built for " + arch));
}

void test_manylinux_wheel(py::object wheel_path, const std::optional<std::string>& arch_,
                          const std::optional<std::string>& libc_,
                          const std::optional<std::string>& python_,
                          const std::optional<std::string>& setup) {
  require_docker();
  const std::string arch = text_of(arch_);
  const std::string libc = text_of(libc_);
  const std::string python = text_of(python_);

  std::string wheel;  // the path as the file system takes it
  py::object wheel_text;
  if (wheel_path.is_none()) {
    wheel = find_wheel(arch);
    if (!wheel.empty()) wheel_text = host::decode_path(wheel);
  } else {
    wheel = host::encode_path(wheel_path);
    wheel_text = py::str(wheel_path);
  }
  int found = wheel.empty() ? 0 : files::exists(wheel);
  if (found < 0) host::raise_os_error(-found, wheel);
  if (found == 0) host::raise(PyExc_FileNotFoundError, "Error: No wheel found for architecture " + arch);

  std::string script = test_script(wheel, setup);
  std::string image = "python:" + python;
  if (libc == "musl") {
    image += "-alpine";
    script = "apk add --no-cache git;" + script;
  }

  std::string platform;
  bool needs_rust = false;
  if (arch == "i686") {
    platform = "linux/386";
    needs_rust = true;
  } else if (arch == "s390x") {
    platform = "linux/s390x";
    needs_rust = true;
  } else if (arch == "riscv64") {
    if (python == "3.11" && libc == "glibc") {
      host::print_err(py::str(
          "WARNING: python image does not support cp311-manylinux_2_39_riscv64, exiting without "
          "error"));
      return;
    }
    platform = "linux/riscv64";
    needs_rust = true;
  } else if (arch == "ppc64le") {
    platform = "linux/ppc64le";
    needs_rust = libc == "musl";
  } else if (arch == "armv7l") {
    platform = "linux/arm/v7";
    needs_rust = libc == "musl";
  } else {
    platform = "linux/" + arch;
  }
  if (needs_rust) script = rust_snippet(libc) + script;

  if (arch != "x86_64") register_emulators();
  host::print_out(py::str("Testing wheel ") + py::str(wheel_text) + py::str(" on " + image + "..."));
  run_docker({"docker", "run", "--rm", "--volume", mount(), "--platform=" + platform, image,
              "/bin/sh", "-ec", script});
  host::print_out(py::str("Wheel tests passed"));
}

void bind(py::module_& m) {
  // Exact documentation strings; the "name(...)\n--\n\n" head becomes the
  // host's __text_signature__, so inspect.signature() works too.
  py::options options;
  options.disable_function_signatures();
  // The names this unit takes from the host.
  for (const char* module : {"subprocess", "sys"}) m.attr(module) = py::module_::import(module);
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("MANYLINUX_REGISTRY") = MANYLINUX_REGISTRY;
  m.attr("BINFMT_IMAGE") = BINFMT_IMAGE;
  m.attr("TEST_GIT_EMAIL") = TEST_GIT_EMAIL;
  m.def("check_docker", &check_docker, "check_docker()\n--\n\nCheck if Docker is available.");
  m.def("get_python_interpreter", &get_python_interpreter, py::arg("python_version"),
        "get_python_interpreter(python_version)\n--\n\n"
        "Get the Python interpreter tag for manylinux.\n"
        "\n"
        "    Args:\n"
        "        python_version: Python version such as \"3.11\".\n"
        "\n"
        "    Returns:\n"
        "        The interpreter tag, such as \"cp311-cp311\".\n"
        "    ");
  m.def("get_manylinux_image", &get_manylinux_image, py::arg("arch"), py::arg("libc"),
        "get_manylinux_image(arch, libc)\n--\n\n"
        "Get the Docker image for the given architecture and libc.\n"
        "\n"
        "    Args:\n"
        "        arch: Target architecture.\n"
        "        libc: Target C library, \"glibc\" or \"musl\".\n"
        "\n"
        "    Returns:\n"
        "        The image name, without registry or tag.\n"
        "    ");
  m.def("build_manylinux_wheel",
        // `native` is tested for truth, whatever it is.
        [](py::object native, const std::string& arch, const std::string& libc,
           const std::string& python, const std::optional<std::string>& setup) {
          build_manylinux_wheel(py::bool_(native), arch, libc, python, setup);
        },
        py::arg("native"), py::arg("arch"),
        py::arg("libc"), py::arg("python"), py::arg("setup"),
        "build_manylinux_wheel(native, arch, libc, python, setup)\n--\n\n"
        "Build a wheel in a manylinux or musllinux Docker container.\n"
        "\n"
        "    Args:\n"
        "        native: Build the platform-specific wheel and repair it with auditwheel.\n"
        "        arch: Target architecture.\n"
        "        libc: Target C library, \"glibc\" or \"musl\".\n"
        "        python: Python version.\n"
        "        setup: Shell commands to run in the container before the build.\n"
        "    ");
  m.def("test_manylinux_wheel", &test_manylinux_wheel, py::arg("wheel_path"), py::arg("arch"),
        py::arg("libc"), py::arg("python"), py::arg("setup"),
        "test_manylinux_wheel(wheel_path, arch, libc, python, setup)\n--\n\n"
        "Test a built wheel in a Docker container of the official Python image.\n"
        "\n"
        "    Args:\n"
        "        wheel_path: The wheel to test; None searches wheelhouse/ and dist/.\n"
        "        arch: Target architecture.\n"
        "        libc: Target C library, \"glibc\" or \"musl\".\n"
        "        python: Python version.\n"
        "        setup: Shell commands to run in the container before the install.\n"
        "    ");
}

}  // namespace korvi::wheel
