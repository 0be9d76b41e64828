// Removal of directory trees on a few worker threads, as the host's tree
// removal does it (a symbolic link is refused, never followed), by descriptors
// from the directory that holds each tree, with a bounded number of them open
// whatever the depth, never blocking on an open and never crossing into
// another mount. Plain C++: failures come back as data, for the caller to raise.
// This is the interface; the workers' bookkeeping is removal_schedule's, and
// what a worker does in a directory is removal_walk's.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvi::removal {

// The first failure.
struct Failure {
  // What the error names: the tree as the caller submitted it, or `path`.
  enum class Name { top, path };
  int error_number = 0;
  bool symlink = false;  // the refusal of a tree that is, or became, a symbolic link
  Name name = Name::path;
  std::string path;  // from the caller's root: the tree's path and the names below it
  size_t job = 0;    // the tree it belongs to, numbered in the order submitted
};

// How much a clean may hold at once, from the descriptors the process may
// still open: a roomy limit gets a few workers and wide splits, a tight one a
// single worker that keeps few levels open.
struct Budget {
  unsigned threads;       // removal workers
  int split_open;         // directories holding a descriptor while their subdirectories run
  size_t open_levels;     // levels below a directory that one walk keeps open
  size_t trees_at_once;   // trees under way at once, while a search goes on
};
Budget budget();

class Schedule;

class Remover {
 public:
  explicit Remover(const Budget& budget);
  Remover(const Remover&) = delete;
  Remover& operator=(const Remover&) = delete;
  // Halts, and joins the workers. A worker held up in a removal (a slow file
  // system) is left to end by itself: the entry it was removing may still go
  // after this returns, nothing after that; then its thread ends and closes
  // its descriptors.
  ~Remover();

  // Starts removing the tree `name` of the directory open at `dir_fd` (the
  // caller keeps its descriptor); `path` names it in errors. Returns its job
  // number. A tree submitted once stopped is left alone. The workers start
  // with the first tree; when none can start, the trees are removed by the
  // thread that waits for them.
  size_t submit(int dir_fd, const std::string& name, const std::string& path);
  // With workers: blocks until at most `running` trees are still being
  // removed, or for `timeout_ms` at most (negative: no limit); true when that
  // is the case. Without workers (none could start) the calling thread
  // removes trees itself until at most `running` are left, whatever
  // `timeout_ms`, asking `interrupted` now and then whether to stop (the rest
  // then finish at once, removing nothing), and returns true.
  bool wait(size_t running, int timeout_ms, const std::function<bool()>& interrupted = {});
  // No removal starts after this; the trees under way stop at their next one.
  void stop();
  // Stops, and waits a short while for the trees under way to stop: true
  // when they have. A worker held up longer (a slow file system) is left to
  // stop by itself, so that Ctrl-C ends a clean at once: at most the one
  // entry it is removing goes after this returns.
  bool halt();
  // For a thread that never returns (the interpreter ends under it): stops,
  // and lets the workers end by themselves, detached; what they share stays.
  void abandon();
  bool failed() const;
  Failure failure() const;

 private:
  void run_here(size_t most, const std::function<bool()>* interrupted);

  std::shared_ptr<Schedule> schedule_;
  std::vector<std::thread> workers_;
  bool started_ = false;
  bool held_up_ = false;  // a halt found a worker still busy
};

}  // namespace korvi::removal
