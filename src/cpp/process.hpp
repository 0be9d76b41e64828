// Child processes: spawn from an argument vector, drain both pipes, wait in
// slices. Knows nothing of Python, so worker threads may use it freely.
//
// A child whose output is captured or discarded runs in a process group of its
// own, so that ending it ends whatever it started there. A child that writes
// to the terminal stays in our group and gets the terminal's Ctrl-C itself.
// From just before it starts until it is reaped, every child is known to the
// ending-signal regime (signals.hpp), which ends it when this process is ended
// by a signal.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture.hpp"
#include "files.hpp"
#include "signals.hpp"

namespace korvi::process {

// A child that could not be started. `error_number` is the errno of the
// failure, `program` the name it was started by (argv[0]).
struct SpawnError : std::runtime_error {
  SpawnError(int error_number, std::string program);
  int error_number;
  std::string program;
};

// The grace that callers of Child::stop give a child.
using signals::kStopGrace;

// A command to start: the program and its arguments, its environment and
// where its output goes.
struct Command {
  std::vector<std::string> argv;
  // The child's complete environment ("NAME=value" entries), whose PATH is
  // also where a program named without a slash is looked up; inherited when unset.
  std::optional<std::vector<std::string>> env;
  // Capture standard output and standard error into memory; inherited otherwise.
  bool capture = false;
  // Send both outputs to /dev/null (ignored when capture is set).
  bool discard = false;
};

class Child final : private signals::LiveChild {
 public:
  explicit Child(const Command& command);  // throws SpawnError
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

  bool done() const { return reaped_ && !out_fd_.is_open() && !err_fd_.is_open(); }
  // The exit status, or minus the signal number when a signal ended it.
  int returncode() const { return returncode_; }
  // The captured outputs, complete once done().
  Output& out() { return out_; }
  Output& err() { return err_; }

 private:
  // What the ending-signal regime sees of the child, under its lock.
  pid_t pid() const override { return pid_; }
  bool own_group() const override { return own_group_; }
  void send(int sig) override;
  void mark_reaped() override { reaped_ = true; }

  void drain(int timeout_ms);
  // Learn whether the child has ended, leaving it unreaped: while it is a
  // zombie its pid, and so its group id, cannot be taken by another process.
  void note_exit();
  void reap();

  pid_t pid_ = -1;
  bool own_group_ = false;
  bool exited_ = false;
  files::Descriptor out_fd_;
  files::Descriptor err_fd_;
  files::Descriptor pid_fd_;
  // Written under the regime's lock, by this child's thread or by the one
  // that ends every child; read by this child's thread without it.
  std::atomic<bool> reaped_{false};
  int returncode_ = 0;
  Output out_;
  Output err_;
};

}  // namespace korvi::process
