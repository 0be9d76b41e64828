#include "gil.hpp"

#include <signal.h>
#include <unistd.h>

#include <cxxabi.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "signals.hpp"

namespace korvi::gil {

namespace py = pybind11;

namespace {

// A thread the interpreter would end: see gil.hpp. It blocks every signal,
// so that each reaches a thread that acts on it, and sleeps until the main
// thread ends the process.
[[noreturn]] void outlive_interpreter(const std::function<void()>& at_exit) {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  try {
    if (at_exit) at_exit();
  } catch (...) {
  }
  for (;;) ::pause();
}

// Whether the interpreter is ending, and the thread that ends it. Set by an
// exit function, before the interpreter starts to finalize, once no thread
// is between its check below and the GIL; after it, only the thread that
// ends the interpreter takes the GIL. So no other thread enters the
// interpreter once it finalizes, nor after it is gone, when even asking for
// the GIL reads freed memory. Nobody waits for the GIL while holding the
// mutex: a thread that holds the GIL may need it (a capture's storage taken
// back in a destructor). Never destroyed: used while the process exits.
std::mutex& state_mutex = *new std::mutex;
std::condition_variable& taken = *new std::condition_variable;
bool ending = false;
unsigned long ending_thread = 0;
// Threads between the check and the GIL.
int taking = 0;

// Whether this thread may go on to the GIL; if so, it counts as taking it
// until end_taking().
bool begin_taking() {
  std::lock_guard<std::mutex> lock(state_mutex);
  if (ending && PyThread_get_thread_ident() != ending_thread) return false;
  ++taking;
  return true;
}

void end_taking() {
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    --taking;
  }
  taken.notify_all();
}

// Takes the GIL by `take` under the rule above, or never returns.
template <typename Take>
void take_gil(Take&& take, const std::function<void()>& at_exit) {
  if (!begin_taking()) outlive_interpreter(at_exit);
  try {
    take();
  } catch (abi::__forced_unwind&) {
    // Ended by the interpreter all the same (one finalized without its exit
    // functions): not rethrown, so this never returns.
    end_taking();
    outlive_interpreter(at_exit);
  }
  end_taking();
}

// The exit function. It waits without the GIL, which the threads it waits
// for are about to take.
void note_interpreter_ending() {
  PyThreadState* state = PyEval_SaveThread();
  {
    std::unique_lock<std::mutex> lock(state_mutex);
    ending = true;
    ending_thread = PyThread_get_thread_ident();
    taken.wait(lock, [] { return taking == 0; });
  }
  PyEval_RestoreThread(state);
}

// The interpreter's last step: plain C++, the interpreter is gone.
extern "C" void end_children() noexcept {
  try {
    signals::end_for_exit();
  } catch (...) {
  }
}

}  // namespace

namespace detail {

PyThreadState* release() { return PyEval_SaveThread(); }

void take_back(PyThreadState* state, const std::function<void()>& at_exit) {
  take_gil([state] { PyEval_RestoreThread(state); }, at_exit);
}

}  // namespace detail

WithGil::WithGil(const std::function<void()>& at_exit) {
  take_gil([this] { state_ = PyGILState_Ensure(); }, at_exit);
}

WithGil::~WithGil() { PyGILState_Release(state_); }

void watch_interpreter_end() {
  static bool watching = false;
  if (std::exchange(watching, true)) return;
  py::module_::import("atexit").attr("register")(py::cpp_function(note_interpreter_ending));
  Py_AtExit(end_children);
}

}  // namespace korvi::gil
