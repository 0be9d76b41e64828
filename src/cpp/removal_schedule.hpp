// The bookkeeping of a removal: the directories under way as nodes and their
// owner, the tasks the workers take, the counts that say when a directory is
// empty and when a tree is done, the first failure, and stopping. What is done
// inside a directory is removal_walk's. Plain C++.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "files.hpp"
#include "removal.hpp"

namespace korvi::removal {

// A directory being emptied: a tree's top, or a directory below one.
struct Node {
  Node* parent = nullptr;  // null for a tree's top
  size_t job = 0;
  std::string name;            // in the parent, or in `holder` for a top
  files::Descriptor holder;    // a top's: the directory that holds it
  std::string path;            // a top's: as submitted, for errors
  int depth = 0;
  files::Descriptor fd;
  bool split = false;          // its subdirectories run as tasks; counts in split_open
  bool gone = false;           // removed by someone else before it was opened
  files::Identity id;          // the directory, as listed and opened
  files::Identity tree;        // the tree's top: no removal leaves its mount
  std::atomic<int> pending{1};  // its own walk, and each subdirectory under way
  std::list<Node>::iterator self;  // where its owner keeps it
};

// Shared by the workers and the thread that submits and waits; each worker
// keeps it alive, since a worker left to end by itself outlives its Remover.
//
// What the counts mean, kept here under `mutex_` unless said otherwise:
// - Every node lives in `nodes_` from the moment it is counted (below) until
//   finish() erases it; nodes still there when the schedule goes are freed
//   with it, so no path, an exception's included, leaks one.
// - `running`: the tops submitted and not yet finished. wait() watches it.
// - Node::pending (atomic, no lock): 1 for the walk of the node itself, plus
//   1 for each child made by add_child() and not yet finished. Whoever brings
//   it to 0 (release() of the walk, or finish() of the last child) finishes
//   the node, exactly once; so a parent outlives its children, and a child's
//   `parent` and the parent's descriptor stay valid while the child runs.
// - `split_open`: the nodes marked `split` and not yet finished: each holds
//   its descriptor while its subdirectories run. Never above
//   budget.split_open.
// - `tasks_`: nodes queued and not yet taken; each is a top (counted in
//   `running`) or a split node (counted in `split_open`), so its size stays
//   within running + split_open. add_top() reserves that much before it
//   counts a top, so queuing a node never allocates on a worker.
class Schedule {
 public:
  explicit Schedule(const Budget& limits) : budget(limits) {}
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;

  const Budget budget;

  // --- tasks ---
  // A new tree `name` of the directory `dir_fd` (duplicated, so the caller
  // keeps its own), queued for the workers; its job number. Throws (an
  // allocation) before anything is counted.
  size_t add_top(int dir_fd, const std::string& name, const std::string& path);
  // The subdirectory `name` of `parent`, opened as `fd` and checked to be
  // `id`, counted in the parent's pending. Throws before anything is counted.
  Node& add_child(Node& parent, const std::string& name, files::Descriptor fd,
                  const files::Identity& id);
  // Queues `child` for the workers when it is near its tree's top and the
  // split budget allows: true. False: the caller walks it itself.
  bool hand_on(Node& child, int split_depth) noexcept;
  // A worker's next task, waiting for one; null once quit() was called and
  // none is left.
  Node* next_task();
  // The waiting thread's next task while more than `most` trees are under
  // way; null otherwise.
  Node* next_task_here(size_t most);
  // Workers end once the queue is empty.
  void quit();

  // --- finishing ---
  // The walk of `node` is over (done, failed or stopped): drops its own count,
  // and finishes the node when its children are done too. Never throws.
  void release(Node& node) noexcept;

  // --- waiting ---
  // Until at most `most` trees are under way, or `timeout_ms` (negative: no
  // limit); true when that is the case.
  bool wait(size_t most, int timeout_ms);
  // While the waiting thread walks (no workers), asks `interrupted` now and
  // then whether to stop; null: nobody asks.
  void set_interrupted(const std::function<bool()>* interrupted) { interrupted_ = interrupted; }

  // --- failing and stopping ---
  // Records the first failure and stops. `below` names the failing entry
  // below `node` ("" for the node itself, which names a top as submitted).
  void fail_at(const Node& node, int error, const std::string& below = "") noexcept;
  // The refusal of a tree that is, or became, a symbolic link.
  void refuse_link(const Node& node) noexcept;
  // The exception being handled, as a failure at `node`.
  void fail_with_exception(const Node& node) noexcept;
  bool stopped() noexcept;
  void stop() noexcept { stopping_.store(true); }
  bool failed() const;
  Failure failure() const;

 private:
  void fail(Failure failure) noexcept;
  void finish(Node* node) noexcept;
  std::string path_of(const Node& node) const;

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::list<Node> nodes_;
  std::vector<Node*> tasks_;  // a stack: the newest first, so trees finish depth first
  size_t running_ = 0;
  size_t jobs_ = 0;
  int split_open_ = 0;
  bool quit_ = false;
  std::atomic<bool> stopping_{false};  // read at every removal, so without the lock
  bool failed_ = false;
  Failure first_failure_;
  const std::function<bool()>* interrupted_ = nullptr;
  unsigned polls_ = 0;  // only the waiting thread counts, when it walks alone
};

}  // namespace korvi::removal
