#include "removal.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

#include "files.hpp"
#include "removal_schedule.hpp"
#include "removal_walk.hpp"
#include "threads.hpp"

namespace korvi::removal {

namespace {

// Measured on memory and on disk: four workers remove a large tree two to
// three times as fast as one; more gain nothing (the search for the caches is
// one thread, and the kernel serialises removals within a directory).
constexpr unsigned kMaxThreads = 4;
// How long stopping waits for the workers: a worker held up longer (a slow
// file system) is left to end by itself, so that Ctrl-C ends clean at once.
constexpr int kHaltMs = 1000;
// Descriptors left to the interpreter and to a walk reopening a level.
constexpr long kReserve = 3;
// Without /proc, what the interpreter is taken to hold.
constexpr long kAssumedOpen = 16;

// The descriptors open in this process now, or -1 when /proc cannot tell.
long open_descriptors() {
  std::vector<files::Entry> entries;
  if (files::list_directory("/proc/self/fd", entries) != 0) return -1;
  return static_cast<long>(entries.size()) - 1;  // the listing's own
}

}  // namespace

Budget budget() {
  struct rlimit limit {};
  long most = 1L << 20;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    most = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(most)));
  }
  long open = open_descriptors();
  const long spare = most - (open < 0 ? kAssumedOpen : open) - kReserve;
  const unsigned threads =
      std::min(std::max(std::thread::hardware_concurrency(), 1u), kMaxThreads);
  // At most: the search's levels, two per tree under way, the split
  // directories, and each worker's levels with one to reopen through.
  if (spare >= 96) return Budget{threads, 16, 8, 8};                 // 8 + 16 + 16 + 4 * 9
  if (spare >= 24) return Budget{std::min(threads, 2u), 2, 4, 2};  // 4 + 4 + 2 + 2 * 5
  // One worker, one tree: the search and the walk share what is left.
  return Budget{1, 0, static_cast<size_t>(std::max(1L, (spare - 3) / 2)), 1};
}

Remover::Remover(const Budget& budget) : schedule_(std::make_shared<Schedule>(budget)) {}

bool Remover::halt() {
  stop();
  // A worker held up once is not waited for again: Ctrl-C waits once.
  if (held_up_) return schedule_->wait(0, 0);
  if (!workers_.empty()) {
    held_up_ = !schedule_->wait(0, kHaltMs);
    return !held_up_;
  }
  run_here(0, nullptr);  // what was submitted finishes at once, removing nothing
  return true;
}

void Remover::abandon() {
  stop();
  schedule_->quit();
  for (std::thread& worker : workers_) worker.detach();
  workers_.clear();
}

Remover::~Remover() {
  const bool settled = halt();
  schedule_->quit();
  for (std::thread& worker : workers_) {
    if (settled) {
      worker.join();
    } else {
      worker.detach();
    }
  }
}

size_t Remover::submit(int dir_fd, const std::string& name, const std::string& path) {
  if (!started_) {
    started_ = true;
    std::shared_ptr<Schedule> schedule = schedule_;
    // Fewer workers, or none, when threads cannot start: the trees are then
    // removed by the thread that waits for them.
    threads::start(workers_, schedule_->budget.threads, [schedule](size_t) {
      while (Node* node = schedule->next_task()) run(*schedule, *node);
    });
  }
  return schedule_->add_top(dir_fd, name, path);
}

bool Remover::wait(size_t running, int timeout_ms, const std::function<bool()>& interrupted) {
  if (!workers_.empty()) return schedule_->wait(running, timeout_ms);
  run_here(running, interrupted ? &interrupted : nullptr);
  return true;
}

void Remover::run_here(size_t most, const std::function<bool()>* interrupted) {
  schedule_->set_interrupted(interrupted);
  while (Node* node = schedule_->next_task_here(most)) run(*schedule_, *node);
  schedule_->set_interrupted(nullptr);
}

void Remover::stop() { schedule_->stop(); }

bool Remover::failed() const { return schedule_->failed(); }

Failure Remover::failure() const { return schedule_->failure(); }

}  // namespace korvi::removal
