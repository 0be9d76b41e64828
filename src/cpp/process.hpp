// Child processes: spawn from an argument vector, drain both pipes, wait in
// slices. Knows nothing of Python, so worker threads may use it freely.
//
// A child whose output is captured or discarded runs in a process group of its
// own, so that ending it ends whatever it started there. A child that writes
// to the terminal stays in our group and gets the terminal's Ctrl-C itself.
//
// While any child runs, SIGTERM, SIGHUP and SIGQUIT (where their disposition
// is the default) only note the signal; the next slice of any wait then ends every
// child with its group (or, for a child in our group, what it started there),
// reaps them, runs the cleanups registered below, and ends this process by that
// signal. With no child running the dispositions are left as they were.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture.hpp"

namespace korvi::process {

// A child that could not be started. `error_number` is the errno of the
// failure, `program` the name it was started by (argv[0]).
struct SpawnError : std::runtime_error {
  SpawnError(int error_number, std::string program);
  int error_number;
  std::string program;
};

// How long a child asked to stop may take before it is killed.
constexpr std::chrono::milliseconds kStopGrace{250};

struct Spec {
  std::vector<std::string> argv;
  // The child's complete environment ("NAME=value" entries), whose PATH is
  // also where a program named without a slash is looked up; inherited when unset.
  std::optional<std::vector<std::string>> env;
  // Capture standard output and standard error into memory; inherited otherwise.
  bool capture = false;
  // Send both outputs to /dev/null (ignored when capture is set).
  bool discard = false;
};

class Registry;

class Child {
 public:
  explicit Child(const Spec& spec);  // throws SpawnError
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // a child still running is killed and reaped

  // Drain the pipes and wait up to `slice`; true once the child has ended and
  // both pipes are at their end.
  bool wait_for(std::chrono::milliseconds slice);
  // Block until the child has ended and both pipes are at their end.
  void wait();
  // Send `sig` to the child's group (SIGINT to a child in our own group is
  // left to the terminal), wait up to `grace` for the child to end, then kill
  // it; does nothing once it was reaped.
  void stop(int sig, std::chrono::milliseconds grace);
  // End the child (SIGKILL, to its whole group when it has one) and reap it;
  // does nothing once it was reaped.
  void kill();

  bool done() const { return reaped_ && out_fd_ < 0 && err_fd_ < 0; }
  // The exit status, or minus the signal number when a signal ended it.
  int returncode() const { return returncode_; }
  pid_t pid() const { return pid_; }
  // The captured outputs, complete once done().
  Output& out() { return out_; }
  Output& err() { return err_; }

 private:
  friend class Registry;

  void drain(int timeout_ms);
  // Learn whether the child has ended, leaving it unreaped: while it is a
  // zombie its pid, and so its group id, cannot be taken by another process.
  void note_exit();
  void reap();
  // Under the registry's lock, before the child is reaped.
  void send(int sig);

  pid_t pid_ = -1;
  bool own_group_ = false;
  bool exited_ = false;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int pid_fd_ = -1;
  bool reaped_ = false;
  int returncode_ = 0;
  Output out_;
  Output err_;
};

// While one lives, an ending signal (above) runs its cleanup once every child
// has ended and before this process dies by the signal: for what a child leaves
// running outside this process, such as a container. The cleanup runs on the
// thread that acts on the signal, with no interpreter lock held: plain C++ that
// may start and wait for children of its own and is bounded in time; what it
// throws is dropped, since the signal is what this process ends by.
class EndingCleanup {
 public:
  explicit EndingCleanup(std::function<void()> cleanup);
  EndingCleanup(const EndingCleanup&) = delete;
  EndingCleanup& operator=(const EndingCleanup&) = delete;
  ~EndingCleanup();

 private:
  friend class Registry;
  std::function<void()> cleanup_;
};

struct Result {
  int returncode = 0;
  Output out;
  Output err;
};

// Run to the end and collect: for callers that need no progress display.
Result run(const Spec& spec);

// A copy of this process's environment, "NAME=value" each.
std::vector<std::string> current_environment();

}  // namespace korvi::process
