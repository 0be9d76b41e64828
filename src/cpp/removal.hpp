// Removal of directory trees on a few worker threads, as the host's tree
// removal does it (a symbolic link is refused, never followed), with a bounded
// number of open descriptors whatever the depth. Plain C++: failures come back
// as data, for the caller to raise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvi::removal {

// The first failure, as the host's tree removal would report it.
struct Failure {
  // Which file name the host names: none, the tree as the caller gave it, or `text`.
  enum class Name { none, top, text };
  int error_number = 0;
  bool symlink = false;  // the refusal of a tree that is a symbolic link
  Name name = Name::none;
  std::string text;
  size_t job = 0;  // the tree it belongs to, numbered in the order submitted
};

class Remover {
 public:
  // `threads` workers (at least one).
  explicit Remover(unsigned threads);
  Remover(const Remover&) = delete;
  Remover& operator=(const Remover&) = delete;
  // Stops and joins the workers.
  ~Remover();

  // Starts removing the tree at `path` (relative to the working directory);
  // returns its job number. A tree submitted once stopped is left alone.
  size_t submit(const std::string& path);
  // Blocks until at most `running` trees are still being removed, or for
  // `timeout_ms` at most (negative: no limit); true when that is the case.
  bool wait(size_t running, int timeout_ms);
  // No removal starts after this; the trees under way stop at their next one.
  void stop();
  bool failed() const;
  Failure failure() const;

  struct Node;

 private:
  void start_workers();
  void work();
  void run(Node* node);
  void expand(Node* node);
  void finish(Node* node);
  bool remove_below(Node* node);
  bool stopped() const;
  void fail(Failure failure);
  void push(Node* node);
  std::string path_of(const Node* node) const;

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::vector<Node*> tasks_;  // a stack: the newest first, so trees finish depth first
  size_t running_ = 0;
  size_t jobs_ = 0;
  int split_open_ = 0;  // descriptors held by directories whose entries run as tasks
  std::atomic<bool> stopping_{false};  // read at every removal, so without the lock
  bool quit_ = false;
  bool failed_ = false;
  Failure failure_;
  unsigned threads_;
  std::vector<std::thread> workers_;
};

// The workers clean uses: a few, as the machine allows.
unsigned default_threads();

}  // namespace korvi::removal
