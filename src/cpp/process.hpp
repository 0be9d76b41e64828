// Child processes: spawn from an argument vector, drain both pipes, wait in
// slices. Knows nothing of Python, so worker threads may use it freely.
#pragma once

#include <sys/types.h>

#include <chrono>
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
  // End the child (SIGKILL) and reap it; does nothing once it was reaped.
  void kill();

  bool done() const { return reaped_ && out_fd_ < 0 && err_fd_ < 0; }
  // The exit status, or minus the signal number when a signal ended it.
  int returncode() const { return returncode_; }
  pid_t pid() const { return pid_; }
  // The captured outputs, complete once done().
  Output& out() { return out_; }
  Output& err() { return err_; }

 private:
  void drain(int timeout_ms);
  bool try_reap();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int pid_fd_ = -1;
  bool reaped_ = false;
  int returncode_ = 0;
  Output out_;
  Output err_;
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
