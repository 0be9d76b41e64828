/*
 * Keeps the shared state of a removal under one mutex: an owning list of nodes, a stack of queued
 * tasks, and counts of running trees and split nodes. add_top and add_child build each node in a
 * private one-element list and splice it in, so the locked section never allocates a node. When a
 * walk ends, release drops the node's pending count, and finish removes emptied directories upward
 * until a parent still has children or a top is done, which wakes wait. The first failure is kept
 * and sets stopping, which stopped() reports.
 */
#include "removal_schedule.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>
#include <utility>

namespace korvi::removal {

size_t Schedule::add_top(int dir_fd, const std::string& name, const std::string& path) {
  // Made apart, then moved in under the lock without allocating.
  std::list<Node> made;
  Node& top = made.emplace_back();
  top.name = name;
  top.path = path;
  // The duplicate is close-on-exec; errno is read at once, before another call can change it.
  top.holder.reset(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  const int dup_error = top.holder.is_open() ? 0 : errno;
  size_t job;
  {
    std::lock_guard lock(mutex_);
    // Reserved before the top is counted: with running_ at 3 and a split budget of 4, capacity 8
    // covers every queued top and split node, so hand_on's push_back never reallocates. A throw
    // here leaves nothing counted.
    tasks_.reserve(running_ + 1 + static_cast<size_t>(budget.split_open));
    top.self = made.begin();
    // splice moves the node without copying, so the iterator stored in self stays valid.
    nodes_.splice(nodes_.end(), made);
    job = top.job = jobs_++;
    ++running_;
    // A top takes a free split slot, so its subdirectories become tasks; without one, a single
    // worker removes it whole.
    if (split_open_ < budget.split_open) {
      top.split = true;
      ++split_open_;
    }
    if (dup_error == 0) tasks_.push_back(&top);
  }
  // The top was counted but never queued: fail sets stopping, so release brings pending from 1 to
  // 0 and finish erases it and drops running_ without calling unlinkat.
  if (dup_error != 0) {
    fail(Failure{dup_error, false, Failure::Name::top, "", job});
    release(top);
    return job;
  }
  work_ready_.notify_one();
  return job;
}

Node& Schedule::add_child(Node& parent, const std::string& name, files::Descriptor fd,
                          const files::Identity& id) {
  std::list<Node> made;
  Node& child = made.emplace_back();
  child.name = name;
  child.parent = &parent;
  child.job = parent.job;
  child.depth = parent.depth + 1;
  child.fd = std::move(fd);
  child.id = id;
  child.tree = parent.tree;
  child.self = made.begin();
  {
    std::lock_guard lock(mutex_);
    nodes_.splice(nodes_.end(), made);
  }
  // Counted only once the node is owned by nodes_, so a throw above leaves the parent's count
  // untouched.
  parent.pending.fetch_add(1);
  return child;
}

bool Schedule::hand_on(Node& child, int split_depth) noexcept {
  if (child.depth >= split_depth) return false;
  {
    std::lock_guard lock(mutex_);
    if (split_open_ >= budget.split_open) return false;
    ++split_open_;
    child.split = true;
    tasks_.push_back(&child);  // within the capacity add_top reserved
  }
  work_ready_.notify_one();
  return true;
}

Node* Schedule::next_task() {
  std::unique_lock lock(mutex_);
  work_ready_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
  if (tasks_.empty()) return nullptr;
  Node* node = tasks_.back();
  tasks_.pop_back();
  return node;
}

Node* Schedule::next_task_here(size_t most) {
  std::lock_guard lock(mutex_);
  // The waiting thread helps only while more than `most` trees run: with most 0 and running_ 1 it
  // takes a task.
  if (running_ <= most || tasks_.empty()) return nullptr;
  Node* node = tasks_.back();
  tasks_.pop_back();
  return node;
}

void Schedule::quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  work_ready_.notify_all();
}

void Schedule::release(Node& node) noexcept {
  // fetch_sub returns the old value; only the call that sees 1 reached 0, so the node finishes
  // exactly once.
  if (node.pending.fetch_sub(1) == 1) finish(&node);
}

// The node's directory is empty (or the removal stopped): close it, remove
// it unless stopped, and finish each parent whose last subdirectory this was.
void Schedule::finish(Node* node) noexcept {
  while (node != nullptr) {
    node->fd.reset();
    Node* parent = node->parent;
    if (!stopped() && !node->gone) {
      // A child is removed through its parent's descriptor, still open because the parent's
      // pending counts this child; a top goes through its holder.
      const int holder = parent != nullptr ? parent->fd.get() : node->holder.get();
      if (::unlinkat(holder, node->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        fail_at(*node, errno);
      }
    }
    {
      std::lock_guard lock(mutex_);
      if (node->split) --split_open_;
      if (parent == nullptr) --running_;
      nodes_.erase(node->self);
    }
    if (parent == nullptr) {
      job_done_.notify_all();
      return;
    }
    // When this was the parent's last count, the loop finishes the parent too instead of
    // recursing.
    if (parent->pending.fetch_sub(1) != 1) return;
    node = parent;
  }
}

bool Schedule::wait(size_t most, int timeout_ms) {
  std::unique_lock lock(mutex_);
  auto settled = [&] { return running_ <= most; };
  if (timeout_ms < 0) {
    job_done_.wait(lock, settled);
    return true;
  }
  return job_done_.wait_for(lock, std::chrono::milliseconds(timeout_ms), settled);
}

std::string Schedule::path_of(const Node& node) const {
  std::vector<const std::string*> names;
  const Node* at = &node;
  // Names are gathered up to the top, then appended in reverse: top path "/x" with names b then a
  // gives "/x/a/b".
  for (; at->parent != nullptr; at = at->parent) names.push_back(&at->name);
  std::string path = at->path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + **it;
  return path;
}

void Schedule::fail(Failure failure) noexcept {
  {
    std::lock_guard lock(mutex_);
    // Later failures only stop; the first one stays the one reported.
    if (!failed_) {
      failed_ = true;
      first_failure_ = std::move(failure);
    }
  }
  stopping_ = true;
}

void Schedule::fail_at(const Node& node, int error, const std::string& below) noexcept {
  if (node.parent == nullptr && below.empty()) {
    return fail(Failure{error, false, Failure::Name::top, "", node.job});
  }
  try {
    std::string path = path_of(node);
    if (!below.empty()) path += "/" + below;
    fail(Failure{error, false, Failure::Name::path, std::move(path), node.job});
  } catch (...) {
    // No memory to name the entry: the tree it belongs to names it.
    fail(Failure{error, false, Failure::Name::top, "", node.job});
  }
}

void Schedule::refuse_link(const Node& node) noexcept {
  fail(Failure{0, true, Failure::Name::top, "", node.job});
}

void Schedule::fail_with_exception(const Node& node) noexcept {
  int error = ENOMEM;  // what a walk's allocations throw
  try {
    // Rethrows the exception being handled to inspect it; only generic or system codes are taken
    // as errno values.
    throw;
  } catch (const std::system_error& e) {
    if (e.code().category() == std::generic_category() ||
        e.code().category() == std::system_category()) {
      error = e.code().value();
    }
  } catch (...) {
  }
  fail_at(node, error);
}

bool Schedule::stopped() noexcept {
  // The callback is asked every 128th poll; if it throws, that counts as a stop.
  if (interrupted_ != nullptr && ++polls_ % 128 == 0) {
    try {
      if ((*interrupted_)()) stopping_ = true;
    } catch (...) {
      stopping_ = true;
    }
  }
  return stopping_.load(std::memory_order_relaxed);
}

bool Schedule::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

Failure Schedule::failure() const {
  std::lock_guard lock(mutex_);
  return first_failure_;
}

}  // namespace korvi::removal
