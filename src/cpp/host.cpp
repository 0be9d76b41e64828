#include "host.hpp"
#include "files.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "gil.hpp"
#include "signals.hpp"

namespace korvi::host {

namespace {

py::object sys_stream(const char* name) {
  return py::module_::import("sys").attr(name);
}

void write_to(const char* stream, const std::string& text) {
  py::object s = sys_stream(stream);
  if (!s.is_none()) s.attr("write")(py::str(text));
}

void print_to(const char* stream, py::handle obj) {
  py::object print = py::module_::import("builtins").attr("print");
  if (std::strcmp(stream, "stdout") == 0) {
    print(obj);
  } else {
    print(obj, py::arg("file") = sys_stream(stream));
  }
}

bool isatty(const char* stream) {
  py::object s = sys_stream(stream);
  return !s.is_none() && s.attr("isatty")().cast<bool>();
}

// Text mode turns "\r\n" and a lone "\r" into "\n". In place, since it only
// ever shortens; returns the new length.
size_t translate_newlines(char* bytes, size_t size) {
  const void* first = std::memchr(bytes, '\r', size);
  if (first == nullptr) return size;
  size_t read = static_cast<size_t>(static_cast<const char*>(first) - bytes);
  size_t written = read;
  while (read < size) {  // bytes[read] is a carriage return
    bytes[written++] = '\n';
    ++read;
    if (read < size && bytes[read] == '\n') ++read;
    const void* next = std::memchr(bytes + read, '\r', size - read);
    size_t end = next == nullptr ? size : static_cast<size_t>(static_cast<const char*>(next) - bytes);
    std::memmove(bytes + written, bytes + read, end - read);
    written += end - read;
    read = end;
  }
  return written;
}

// Captured bytes collected in the data of a str object that grows with them.
// When they turn out to be ASCII, as most output is, that object is the text:
// the bytes were written into memory once, by the read from the pipe. Large
// blocks are mapped memory, which the host's realloc grows without copying.
// The object is seen by nobody until it holds its final text.
class TextStorage final : public process::Storage {
 public:
  ~TextStorage() override { release(); }

  // Called while the child is drained, usually with the GIL released.
  char* reserve(size_t, size_t capacity) override {
    gil::WithGil gil;
    auto length = static_cast<Py_ssize_t>(capacity);
    if (object_ == nullptr) {
      object_ = PyUnicode_New(length, 127);
    } else if (PyUnicode_Resize(&object_, length) != 0) {
      PyErr_Clear();  // the object is unchanged and still ours
      throw std::bad_alloc();
    }
    if (object_ == nullptr) {
      PyErr_Clear();
      throw std::bad_alloc();
    }
    return static_cast<char*>(PyUnicode_DATA(object_));
  }

  void release() override {
    if (object_ == nullptr) return;
    gil::WithGil gil;
    Py_CLEAR(object_);
  }

  // The text: the object cut to the `length` ASCII bytes it holds.
  py::str take(size_t length) {
    if (object_ == nullptr) return py::str();
    PyObject* text = std::exchange(object_, nullptr);
    if (PyUnicode_Resize(&text, static_cast<Py_ssize_t>(length)) != 0) {
      Py_DECREF(text);
      throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
  }

 private:
  PyObject* object_ = nullptr;
};

const std::string& locale_encoding() {
  static const std::string encoding = [] {
    py::object codecs = py::module_::import("codecs");
    py::object name = py::module_::import("locale").attr("getpreferredencoding")(false);
    return codecs.attr("lookup")(name).attr("name").cast<std::string>();
  }();
  return encoding;
}

}  // namespace

void write_out(const std::string& text) { write_to("stdout", text); }
void print_out(py::handle obj) { print_to("stdout", obj); }
void print_err(py::handle obj) { print_to("stderr", obj); }

void flush_out() {
  py::object s = sys_stream("stdout");
  if (!s.is_none()) s.attr("flush")();
}

void flush_both() {
  flush_out();
  py::object s = sys_stream("stderr");
  if (!s.is_none()) s.attr("flush")();
}

bool stdout_isatty() { return isatty("stdout"); }
bool stdin_isatty() { return isatty("stdin"); }

py::str decode_output(process::Output& output, Undecodable undecodable) {
  // Whichever way this ends, the bytes are no longer needed.
  struct Clear {
    process::Output& output;
    ~Clear() { output.clear(); }
  } clear{output};
  const char* errors = undecodable == Undecodable::raise ? "strict" : "replace";
  const std::string& encoding = locale_encoding();
  auto size = [&] { return static_cast<Py_ssize_t>(output.size()); };
  PyObject* text = nullptr;
  if (encoding == "utf-8" || encoding == "ascii") {
    // Here "\r" and "\n" are bytes of their own, never part of a longer
    // sequence, so line ends are mended on the bytes, before decoding.
    if (output.has_carriage_return())
      output.truncate(translate_newlines(output.data(), output.size()));
    if (output.ascii()) {
      if (auto* storage = dynamic_cast<TextStorage*>(output.storage()))
        return storage->take(output.size());
    }
    text = encoding == "utf-8" ? PyUnicode_DecodeUTF8(output.data(), size(), errors)
                               : PyUnicode_DecodeASCII(output.data(), size(), errors);
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
  }
  text = PyUnicode_Decode(output.data(), size(), encoding.c_str(), errors);
  if (text == nullptr) throw py::error_already_set();
  py::str decoded = py::reinterpret_steal<py::str>(text);
  return decoded.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
}

std::string encode_path(py::handle arg) {
  py::object path = py::reinterpret_steal<py::object>(PyOS_FSPath(arg.ptr()));
  if (!path) throw py::error_already_set();
  if (PyUnicode_Check(path.ptr())) {
    path = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!path) throw py::error_already_set();
  }
  std::string bytes(PyBytes_AS_STRING(path.ptr()),
                    static_cast<size_t>(PyBytes_GET_SIZE(path.ptr())));
  if (bytes.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
  return bytes;
}

py::str decode_path(const std::string& path) {
  PyObject* s = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

std::vector<std::string> strings(py::handle items) {
  std::vector<std::string> out;
  for (py::handle item : items) out.push_back(item.cast<std::string>());
  return out;
}

py::list decode_paths(const std::vector<std::string>& paths) {
  py::list list;
  for (const std::string& path : paths) list.append(decode_path(path));
  return list;
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (py::handle item : py::module_::import("os").attr("environb").attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    out.push_back(kv[0].cast<std::string>() + "=" + kv[1].cast<std::string>());
  }
  return out;
}

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

void raise_with(PyObject* type, py::handle value) {
  // Build the instance ourselves: PyErr_SetObject would unpack a tuple value.
  PyObject* exc = PyObject_CallOneArg(type, value.ptr());
  if (exc == nullptr) throw py::error_already_set();
  PyErr_SetObject(type, exc);
  Py_DECREF(exc);
  throw py::error_already_set();
}

void raise_os_error(int error_number, const std::string& filename) {
  raise_os_error(error_number, decode_path(filename));
}

void raise_os_error(int error_number, py::handle filename) {
  // OSError(errno, strerror, filename) picks the subclass for the errno itself.
  py::object exc = py::reinterpret_borrow<py::object>(PyExc_OSError)(
      error_number, std::strerror(error_number), filename);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

void raise_spawn_error(const process::SpawnError& error) {
  raise_os_error(error.error_number, error.program);
}

void exit(int status) {
  raise_with(PyExc_SystemExit, py::int_(status));
}

py::object completed_process(py::handle args, int returncode, py::handle out,
                             py::handle err) {
  return py::module_::import("subprocess")
      .attr("CompletedProcess")(args, returncode, out, err);
}

void raise_called_process_error(int returncode, py::handle args, py::handle out,
                                py::handle err) {
  py::object type = py::module_::import("subprocess").attr("CalledProcessError");
  py::object exc = type(returncode, args, out, err);
  PyErr_SetObject(type.ptr(), exc.ptr());
  throw py::error_already_set();
}

std::unique_ptr<process::Child> spawn(const process::Command& command) {
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  for (const std::string& arg : command.argv) {
    if (has_nul(arg)) raise(PyExc_ValueError, "embedded null byte");
  }
  if (command.env) {
    for (const std::string& entry : *command.env) {
      if (has_nul(entry)) raise(PyExc_ValueError, "embedded null byte");
    }
  }
  std::unique_ptr<process::Child> child;
  try {
    child = std::make_unique<process::Child>(command);
  } catch (const process::SpawnError& e) {
    raise_spawn_error(e);
  }
  if (command.capture) {
    child->out().use(std::make_unique<TextStorage>());
    child->err().use(std::make_unique<TextStorage>());
  }
  return child;
}

namespace {

// host::wait, and with `on_hold` host::wait_finishing.
void wait_child(process::Child& child, const std::function<void()>& on_tick, int slice_ms,
                const std::function<void()>* on_hold) {
  using Clock = std::chrono::steady_clock;
  std::optional<signals::FinishFirst> finishing;
  if (on_hold != nullptr) finishing.emplace();
  // A first Ctrl-C, held back until the child has finished.
  std::optional<py::error_already_set> held;
  Clock::time_point held_until;
  bool announced = false;
  auto announce = [&] {
    if (std::exchange(announced, true)) return;
    // A notice that cannot be written (the terminal is gone) must not cut
    // the step short.
    try {
      (*on_hold)();
    } catch (py::error_already_set&) {
    }
  };
  try {
    for (;;) {
      // A thread that outlives the interpreter leaves the child to the
      // interpreter's last step, which ends it with what it started.
      bool finished =
          gil::without_gil([&] { return child.wait_for(std::chrono::milliseconds(slice_ms)); });
      if (PyErr_CheckSignals() != 0) {
        py::error_already_set error;
        // A Ctrl-C after a held-back SIGTERM or SIGHUP is a second interrupt.
        if (!finishing || held || signals::held_back() != 0 ||
            !error.matches(PyExc_KeyboardInterrupt))
          throw error;
        held.emplace(std::move(error));
        held_until = Clock::now() + signals::kFinishBound;
        signals::note_interrupt();
        announce();
      }
      if (finishing && signals::held_back() != 0) announce();
      if (finished) break;
      if (held && Clock::now() >= held_until) throw *held;
      if (on_tick) on_tick();
    }
  } catch (py::error_already_set& e) {
    // Ctrl-C: the child hears of it (from the terminal, or from us when it
    // runs in a group of its own) and gets a moment to end on its own, as the
    // interpreter's subprocess gives it, before it and its group are killed.
    if (e.matches(PyExc_KeyboardInterrupt))
      gil::without_gil([&] { child.stop(SIGINT, process::kStopGrace); });
    child.kill();
    throw;
  } catch (...) {
    child.kill();
    throw;
  }
  if (held) throw *held;
}

}  // namespace

void wait(process::Child& child, const std::function<void()>& on_tick, int slice_ms) {
  wait_child(child, on_tick, slice_ms, nullptr);
}

void wait_finishing(process::Child& child, const std::function<void()>& on_tick, int slice_ms,
                    const std::function<void()>& on_hold) {
  wait_child(child, on_tick, slice_ms, &on_hold);
}

std::string current_directory() {
  std::string cwd;
  if (int error = files::current_directory(cwd); error != 0) raise_os_error(error, py::none());
  return cwd;
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return files::posix_join(current_directory(), path);
}

bool exists_or_raise(const std::string& path) {
  int found = files::exists(path);
  if (found < 0) raise_os_error(-found, path);
  return found == 1;
}

std::optional<std::string> optional_path(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return encode_path(value);
}

py::str read_package_text(const char* name) {
  py::object files = py::module_::import("importlib.resources").attr("files")("korvi");
  return files.attr("joinpath")(name).attr("read_text")();
}

}  // namespace korvi::host
