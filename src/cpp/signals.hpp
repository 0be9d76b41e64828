// The ending-signal regime: while any child runs, SIGTERM, SIGHUP and SIGQUIT
// (where their disposition is the default) only note the signal; the next
// slice of any wait then ends every child with its group (or, for a child in
// our group, what it started there), reaps them, runs the cleanups registered
// here, and ends this process by that signal. With no child running and no
// cleanup registered the dispositions are left as they were. Knows nothing of
// Python.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <functional>

namespace korvi::signals {

// How long a child asked to stop may take before it is killed.
constexpr std::chrono::milliseconds kStopGrace{250};

// A child from just before it starts until it is reaped, as the regime needs
// to know it (process::Child is one). Its methods are called under the lock.
class LiveChild {
 public:
  virtual pid_t pid() const = 0;
  // Whether it leads a process group of its own, or shares ours.
  virtual bool own_group() const = 0;
  // Sends `sig` to the child's group, or to the child alone when it shares ours.
  virtual void send(int sig) = 0;
  // The regime has reaped it.
  virtual void mark_reaped() = 0;

 protected:
  ~LiveChild() = default;
};

// Held while a child is started, signalled or reaped, so that a pid (and a
// group id) is signalled only while it is still the child's.
class Lock {
 public:
  Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();
};

// Under the lock: before the child is started, and once it was reaped or
// could not be started. The handlers are ours while any child is entered.
// enter() throws Closed at the end of the interpreter (end_for_exit).
void enter(LiveChild& child);
void leave(LiveChild& child);

// Called at every slice of a wait: when an ending signal was caught, ends
// every child, runs the cleanups and ends this process by the signal.
void end_all_if_signalled();

// How long a child that must not be cut short is let finish after a first
// interrupt (FinishFirst).
constexpr std::chrono::seconds kFinishBound{30};

// While one lives, a first SIGTERM or SIGHUP is held back for up to
// kFinishBound: the children go on, so that a step that must not be cut
// short (pip replacing itself) finishes, and this process ends by the signal
// once they have. A second ending signal (a Ctrl-C counts, see
// note_interrupt), SIGQUIT or the end of the bound ends them at once.
class FinishFirst {
 public:
  FinishFirst();
  FinishFirst(const FinishFirst&) = delete;
  FinishFirst& operator=(const FinishFirst&) = delete;
  ~FinishFirst();
};

// The ending signal that a FinishFirst holds back, 0 while none is.
int held_back();

// A Ctrl-C that the interpreter turned into KeyboardInterrupt and that its
// caller holds back: an ending signal after it is a second interrupt.
void note_interrupt();

// For the end of the interpreter, while threads that outlived it may still
// have children (host.hpp): every child and its group are killed now (whoever
// adopts them reaps them), no child starts after it but a cleanup's own, and
// the cleanups run.
void end_for_exit();

// What enter() throws once end_for_exit() ran.
struct Closed : std::exception {
  const char* what() const noexcept override { return "korvi is ending"; }
};

// While one lives, an ending signal runs its cleanup once every child has
// ended and before this process dies by the signal: for what a child leaves
// running outside this process, such as a container. The regime stays
// installed while one lives, even with no child running, so that no ending
// signal in between kills this process before its cleanup ran. The cleanup
// runs on the thread that acts on the signal, which may hold the interpreter
// lock but never touches Python: plain C++ that may start and wait for
// children of its own and is bounded in time; what it throws is dropped,
// since the signal is what this process ends by.
class EndingCleanup {
 public:
  explicit EndingCleanup(std::function<void()> cleanup);
  EndingCleanup(const EndingCleanup&) = delete;
  EndingCleanup& operator=(const EndingCleanup&) = delete;
  ~EndingCleanup();

 private:
  std::function<void()> cleanup_;
};

// A descriptor that becomes readable when the process ends and through which
// it is signalled without ever reaching a process that took its pid (Linux
// 5.3 and later); -1 where the kernel has none.
int open_pidfd(pid_t pid);

}  // namespace korvi::signals
