// The interpreter lock released for blocking work and taken back, and what
// korvi does as the interpreter ends.
//
// The interpreter ends a thread that asks for the GIL back while it
// finalizes (a daemon thread, as the main thread exits) by unwinding it
// through every frame. korvi's frames cannot be unwound then: a destructor
// may not throw, and the Python objects they hold can no longer be released.
// So korvi takes the GIL back in no destructor, and a thread other than the
// one that ends the interpreter never takes it once the interpreter is
// ending: it runs `at_exit`, which stops what its call started, and waits for
// the process to end with the main thread's status. The interpreter's last
// step then ends every child korvi still runs (watch_interpreter_end).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <type_traits>

namespace korvi::gil {

// The GIL released for `blocking` and taken back on every path, as above.
template <typename Blocking>
auto without_gil(Blocking&& blocking, const std::function<void()>& at_exit = {})
    -> decltype(blocking());

// The GIL taken, for the time it lives, by a thread that runs without it (a
// call back from a wait); on the same terms.
class WithGil {
 public:
  explicit WithGil(const std::function<void()>& at_exit = {});
  WithGil(const WithGil&) = delete;
  WithGil& operator=(const WithGil&) = delete;
  ~WithGil();

 private:
  PyGILState_STATE state_;
};

// Called as the package is loaded: an exit function notes that the
// interpreter is ending (see above), and the interpreter's last step, after
// it has finalized and before the process exits, ends the children that
// threads which outlived it still run (signals::end_for_exit).
void watch_interpreter_end();

// --- how without_gil is made ---------------------------------------------------
namespace detail {
PyThreadState* release();
// Takes the GIL back, or never returns (see above).
void take_back(PyThreadState* state, const std::function<void()>& at_exit);
}  // namespace detail

template <typename Blocking>
auto without_gil(Blocking&& blocking, const std::function<void()>& at_exit)
    -> decltype(blocking()) {
  PyThreadState* state = detail::release();
  if constexpr (std::is_void_v<decltype(blocking())>) {
    try {
      blocking();
    } catch (...) {
      detail::take_back(state, at_exit);
      throw;
    }
    detail::take_back(state, at_exit);
  } else {
    auto result = [&] {
      try {
        return blocking();
      } catch (...) {
        detail::take_back(state, at_exit);
        throw;
      }
    }();
    detail::take_back(state, at_exit);
    return result;
  }
}

}  // namespace korvi::gil
