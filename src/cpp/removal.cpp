#include "removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "descent.hpp"
#include "files.hpp"
#include "threads.hpp"

namespace korvi::removal {

namespace {

// Directories this close to a tree's top hand their subdirectories to the
// workers as tasks (each such directory holds its descriptor until they are
// done); deeper down one worker removes a whole subtree alone.
constexpr int kSplitDepth = 5;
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

// A directory entry being emptied away: a file is removed at once; a
// directory is opened, checked to be what the listing showed, and handed back
// to be emptied. Something gone already counts as removed.
struct Taken {
  enum class Kind { removed, directory, failed, replaced } kind = Kind::removed;
  int error = 0;
  files::Descriptor fd;
  files::Identity id;
};

Taken take(int dir_fd, const files::Entry& entry, const files::Identity& tree) {
  const char* name = entry.name.c_str();
  Taken taken;
  const auto failed = [&](int error) {
    taken.kind = Taken::Kind::failed;
    taken.error = error;
    return std::move(taken);
  };
  bool is_dir = files::entry_is_dir(dir_fd, entry, false) == 1;
  if (is_dir) {
    mode_t mode = 0;
    int error = files::identify(dir_fd, name, taken.id, &mode);
    if (error == ENOENT) return taken;
    if (error != 0) return failed(error);
    is_dir = S_ISDIR(mode);
  }
  if (!is_dir) {
    if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) return failed(errno);
    return taken;
  }
  if (taken.id.other_mount(tree)) return failed(EXDEV);
  int fd = files::open_directory(dir_fd, name);
  if (fd == -ENOENT) return taken;
  if (fd == -ELOOP || fd == -ENOTDIR) {
    taken.kind = Taken::Kind::replaced;
    return taken;
  }
  if (fd < 0) return failed(-fd);
  taken.fd.reset(fd);
  files::Identity opened;
  if (int error = files::identify(fd, "", opened); error != 0) return failed(error);
  // Replaced since it was listed: never follow it out of the tree.
  taken.kind = opened.same_file(taken.id) ? Taken::Kind::directory : Taken::Kind::replaced;
  return taken;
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

namespace {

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
  std::atomic<int> pending{1};  // its own entries, and each subdirectory under way
};

}  // namespace

// Everything the workers share, kept alive by each of them: a worker left to
// end by itself outlives its Remover.
struct Remover::Core {
  explicit Core(const Budget& b) : budget(b) {}

  const Budget budget;
  mutable std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable job_done;
  std::vector<Node*> tasks;  // a stack: the newest first, so trees finish depth first
  size_t running = 0;
  size_t jobs = 0;
  int split_open = 0;
  std::atomic<bool> stopping{false};  // read at every removal, so without the lock
  bool quit = false;
  bool failed = false;
  Failure first_failure;
  // Without workers: the waiting thread's question whether to stop.
  const std::function<bool()>* interrupted = nullptr;
  unsigned polls = 0;

  bool stopped() {
    if (interrupted != nullptr && ++polls % 128 == 0 && (*interrupted)()) stopping = true;
    return stopping.load(std::memory_order_relaxed);
  }

  void fail(Failure failure) {
    std::lock_guard lock(mutex);
    if (!failed) {
      failed = true;
      first_failure = std::move(failure);
    }
    stopping = true;
  }

  void fail_at(const Node* node, int error, Failure::Name name, std::string path) {
    fail(Failure{error, false, name, std::move(path), node->job});
  }

  void refuse_link(const Node* node) { fail(Failure{0, true, Failure::Name::top, "", node->job}); }

  void push(Node* node) {
    {
      std::lock_guard lock(mutex);
      tasks.push_back(node);
    }
    work_ready.notify_one();
  }

  Node* pop(std::unique_lock<std::mutex>&) {
    Node* node = tasks.back();
    tasks.pop_back();
    return node;
  }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      work_ready.wait(lock, [&] { return quit || !tasks.empty(); });
      if (tasks.empty()) return;
      Node* node = pop(lock);
      lock.unlock();
      run(node);
      lock.lock();
    }
  }

  bool wait(size_t most, int timeout_ms) {
    std::unique_lock lock(mutex);
    auto settled = [&] { return running <= most; };
    if (timeout_ms < 0) {
      job_done.wait(lock, settled);
      return true;
    }
    return job_done.wait_for(lock, std::chrono::milliseconds(timeout_ms), settled);
  }

  // Removes trees on the calling thread until at most `most` are left.
  void run_here(size_t most, const std::function<bool()>& ask) {
    interrupted = ask ? &ask : nullptr;
    for (;;) {
      Node* node;
      {
        std::unique_lock lock(mutex);
        if (running <= most || tasks.empty()) break;
        node = pop(lock);
      }
      run(node);
    }
    interrupted = nullptr;
  }

  std::string path_of(const Node* node) const {
    std::vector<const std::string*> names;
    for (; node->parent != nullptr; node = node->parent) names.push_back(&node->name);
    std::string path = node->path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + **it;
    return path;
  }

  // Opens a tree's top as the host's tree removal opens it: a symbolic link,
  // or anything replaced by one since it was looked at, is refused.
  bool open_top(Node* node) {
    mode_t mode = 0;
    int error = files::identify(node->holder.get(), node->name.c_str(), node->id, &mode);
    if (error == ENOENT) {
      node->gone = true;
      return false;
    }
    if (error != 0) {
      fail_at(node, error, Failure::Name::top, "");
      return false;
    }
    if (S_ISLNK(mode)) {
      refuse_link(node);
      return false;
    }
    int fd = files::open_directory(node->holder.get(), node->name.c_str());
    if (fd == -ENOENT) {
      node->gone = true;
      return false;
    }
    if (fd == -ELOOP) {
      refuse_link(node);
      return false;
    }
    if (fd < 0) {
      fail_at(node, -fd, Failure::Name::top, "");
      return false;
    }
    node->fd.reset(fd);
    files::Identity opened;
    if (error = files::identify(fd, "", opened); error != 0) {
      fail_at(node, error, Failure::Name::top, "");
      return false;
    }
    if (!opened.same_file(node->id)) {
      refuse_link(node);
      return false;
    }
    node->tree = opened;
    return true;
  }

  void run(Node* node) {
    if (stopped()) return finish(node);
    if (node->parent == nullptr && !open_top(node)) return finish(node);
    if (node->split) {
      expand(node);
    } else {
      remove_below(node);
      finish(node);
    }
  }

  void listing_failed(const Node* node, int error) {
    if (node->parent == nullptr) {
      fail_at(node, error, Failure::Name::top, "");
    } else {
      fail_at(node, error, Failure::Name::path, path_of(node));
    }
  }

  void entry_failed(const Node* node, const std::string& where, const std::string& name,
                    const Taken& taken) {
    if (taken.kind == Taken::Kind::replaced) return refuse_link(node);
    fail_at(node, taken.error, Failure::Name::path, where + "/" + name);
  }

  // Removes the node's files and hands each subdirectory on: to the workers
  // while few directories hold descriptors that way, else to this worker now.
  void expand(Node* node) {
    std::vector<files::Entry> entries;
    if (int error = files::read_directory(node->fd.get(), entries); error != 0 && error != ENOENT) {
      listing_failed(node, error);
    }
    for (const files::Entry& entry : entries) {
      if (stopped()) break;
      Taken taken = take(node->fd.get(), entry, node->tree);
      if (taken.kind == Taken::Kind::removed) continue;
      if (taken.kind != Taken::Kind::directory) {
        entry_failed(node, path_of(node), entry.name, taken);
        break;
      }
      Node* child = new Node;
      child->parent = node;
      child->job = node->job;
      child->name = entry.name;
      child->depth = node->depth + 1;
      child->fd = std::move(taken.fd);
      child->id = taken.id;
      child->tree = node->tree;
      node->pending.fetch_add(1);
      bool hand_on = false;
      if (child->depth < kSplitDepth) {
        std::lock_guard lock(mutex);
        if (split_open < budget.split_open) {
          ++split_open;
          hand_on = child->split = true;
        }
      }
      if (hand_on) {
        push(child);
      } else {
        run(child);
      }
    }
    if (node->pending.fetch_sub(1) == 1) finish(node);
  }

  // The node's directory is empty (or the removal stopped): close it, remove
  // it unless stopped, and finish each parent whose last subdirectory this was.
  void finish(Node* node) {
    while (node != nullptr) {
      node->fd.reset();
      Node* parent = node->parent;
      if (!stopped() && !node->gone) {
        const int holder = parent != nullptr ? parent->fd.get() : node->holder.get();
        if (::unlinkat(holder, node->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
          if (parent == nullptr) {
            fail_at(node, errno, Failure::Name::top, "");
          } else {
            fail_at(node, errno, Failure::Name::path, path_of(node));
          }
        }
      }
      {
        std::lock_guard lock(mutex);
        if (node->split) --split_open;
        if (parent == nullptr) --running;
      }
      delete node;
      if (parent == nullptr) {
        job_done.notify_all();
        return;
      }
      if (parent->pending.fetch_sub(1) != 1) return;
      node = parent;
    }
  }

  // Everything below the node's open directory, depth first, by one worker.
  void remove_below(Node* node) {
    files::Descent descent(node->fd.get(), node->id, budget.open_levels);
    if (int error = descent.list_top(); error != 0) return listing_failed(node, error);
    for (;;) {
      if (stopped()) return;
      files::Descent::Level& level = descent.current();
      if (level.next == level.entries.size()) {
        if (descent.depth() == 0) return;
        std::string left;
        if (int error = descent.ascend(left); error != 0) {
          return fail_at(node, error, Failure::Name::path, descent.path(path_of(node)));
        }
        if (::unlinkat(descent.fd(), left.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
          return fail_at(node, errno, Failure::Name::path, descent.path(path_of(node)) + "/" + left);
        }
        continue;
      }
      const files::Entry& entry = level.entries[level.next++];
      Taken taken = take(descent.fd(), entry, node->tree);
      if (taken.kind == Taken::Kind::removed) continue;
      if (taken.kind != Taken::Kind::directory) {
        return entry_failed(node, descent.path(path_of(node)), entry.name, taken);
      }
      if (int error = descent.descend(std::move(taken.fd), entry.name, taken.id); error != 0) {
        return fail_at(node, error, Failure::Name::path,
                       descent.path(path_of(node)) + "/" + entry.name);
      }
    }
  }
};

Remover::Remover(const Budget& budget) : core_(std::make_shared<Core>(budget)) {}

bool Remover::halt() {
  stop();
  // A worker held up once is not waited for again: Ctrl-C waits once.
  if (held_up_) return core_->wait(0, 0);
  if (!workers_.empty()) {
    held_up_ = !core_->wait(0, kHaltMs);
    return !held_up_;
  }
  core_->run_here(0, {});  // what was submitted finishes at once, removing nothing
  return true;
}

Remover::~Remover() {
  const bool settled = halt();
  {
    std::lock_guard lock(core_->mutex);
    core_->quit = true;
  }
  core_->work_ready.notify_all();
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
    std::shared_ptr<Core> core = core_;
    // Fewer workers, or none, when threads cannot start: the trees are then
    // removed by the thread that waits for them.
    threads::start(workers_, core_->budget.threads, [core](size_t) { core->work(); });
  }
  Node* top = new Node;
  top->name = name;
  top->path = path;
  top->holder.reset(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  size_t job;
  {
    std::lock_guard lock(core_->mutex);
    job = top->job = core_->jobs++;
    ++core_->running;
    if (core_->split_open < core_->budget.split_open) {
      top->split = true;
      ++core_->split_open;
    }
  }
  if (!top->holder.is_open()) {
    core_->fail(Failure{errno, false, Failure::Name::top, "", job});
    core_->finish(top);
    return job;
  }
  core_->push(top);
  return job;
}

bool Remover::wait(size_t running, int timeout_ms, const std::function<bool()>& interrupted) {
  if (!workers_.empty()) return core_->wait(running, timeout_ms);
  core_->run_here(running, interrupted);
  return true;
}

void Remover::stop() { core_->stopping.store(true); }

bool Remover::failed() const {
  std::lock_guard lock(core_->mutex);
  return core_->failed;
}

Failure Remover::failure() const {
  std::lock_guard lock(core_->mutex);
  return core_->first_failure;
}

}  // namespace korvi::removal
