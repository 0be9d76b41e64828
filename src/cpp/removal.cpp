#include "removal.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

#include "files.hpp"

namespace korvi::removal {

namespace {

// Directories this close to a tree's top hand their subdirectories to the
// workers as tasks (each such directory holds its descriptor until they are
// done); deeper down one worker removes a whole subtree alone.
constexpr int kSplitDepth = 5;
// At most this many directories hold a descriptor that way at once; past it a
// worker removes the subdirectory itself.
constexpr int kSplitOpen = 16;
// A worker removing a subtree alone keeps the descriptors of the deepest
// levels only; it reopens a level above them through ".." of the one below,
// checking that it is the directory it left.
constexpr size_t kOpenLevels = 8;
// Measured on memory and on disk: four workers remove a large tree two to
// three times as fast as one; more gain nothing (the search for the caches is
// one thread, and the kernel serialises removals within a directory).
constexpr unsigned kMaxThreads = 4;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

struct Remover::Node {
  Node* parent = nullptr;  // null for a tree's top
  size_t job = 0;
  std::string name;  // the top's path, or the name in the parent
  int depth = 0;
  int fd = -1;
  bool split = false;  // its subdirectories run as tasks; counts in split_open_
  struct stat listed {};  // as the parent's listing found it (not for the top)
  std::atomic<int> pending{1};  // its own entries, and each subdirectory under way
};

Remover::Remover(unsigned threads) : threads_(std::max(threads, 1u)) {}

// Started with the first tree: a clean with nothing to remove starts none.
void Remover::start_workers() {
  // The workers take no signal: the interpreter's main thread handles them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  for (unsigned i = 0; i < threads_; ++i) workers_.emplace_back([this] { work(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Remover::~Remover() {
  stop();
  wait(0, -1);
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

size_t Remover::submit(const std::string& path) {
  if (workers_.empty()) start_workers();
  Node* top = new Node;
  top->name = path;
  {
    std::lock_guard lock(mutex_);
    top->job = jobs_++;
    ++running_;
    if (split_open_ < kSplitOpen) {
      top->split = true;
      ++split_open_;
    }
  }
  push(top);
  return top->job;
}

bool Remover::wait(size_t running, int timeout_ms) {
  std::unique_lock lock(mutex_);
  auto settled = [&] { return running_ <= running; };
  if (timeout_ms < 0) {
    job_done_.wait(lock, settled);
    return true;
  }
  return job_done_.wait_for(lock, std::chrono::milliseconds(timeout_ms), settled);
}

void Remover::stop() { stopping_.store(true); }

bool Remover::stopped() const { return stopping_.load(std::memory_order_relaxed); }

bool Remover::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

Failure Remover::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void Remover::fail(Failure failure) {
  std::lock_guard lock(mutex_);
  if (!failed_) {
    failed_ = true;
    failure_ = std::move(failure);
  }
  stopping_ = true;
}

void Remover::push(Node* node) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(node);
  }
  work_ready_.notify_one();
}

void Remover::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
    if (tasks_.empty()) return;
    Node* node = tasks_.back();
    tasks_.pop_back();
    lock.unlock();
    run(node);
    lock.lock();
  }
}

std::string Remover::path_of(const Node* node) const {
  std::vector<const std::string*> names;
  for (; node != nullptr; node = node->parent) names.push_back(&node->name);
  std::string path = *names.back();
  for (auto it = names.rbegin() + 1; it != names.rend(); ++it) path += "/" + **it;
  return path;
}

// Opens the node's directory, as the host's tree removal opens it: a top that
// is a symbolic link, or an entry replaced by one since it was listed, is
// refused. Then empties it and removes it.
void Remover::run(Node* node) {
  if (stopped()) return finish(node);
  const auto failure = [&](int error, Failure::Name name, std::string text) {
    fail(Failure{error, false, name, std::move(text), node->job});
    finish(node);
  };
  struct stat before;
  if (node->parent == nullptr) {
    if (::lstat(node->name.c_str(), &before) != 0) {
      return failure(errno, Failure::Name::text, node->name);
    }
    // O_NONBLOCK: a FIFO bearing the name must fail below, not hang the open.
    node->fd = ::open(node->name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (node->fd < 0) return failure(errno, Failure::Name::text, node->name);
  } else {
    before = node->listed;
    node->fd = ::openat(node->parent->fd, node->name.c_str(), O_RDONLY | O_CLOEXEC);
    if (node->fd < 0) return failure(errno, Failure::Name::text, node->name);
  }
  struct stat opened;
  if (::fstat(node->fd, &opened) != 0) return failure(errno, Failure::Name::none, "");
  if (!same_file(before, opened)) {
    fail(Failure{0, true, Failure::Name::none, "", node->job});
    return finish(node);
  }
  if (node->split) {
    expand(node);
  } else {
    remove_below(node);
    finish(node);
  }
}

// Removes the node's files and hands each subdirectory on: to the workers
// while few directories hold descriptors that way, else to this worker now.
void Remover::expand(Node* node) {
  std::vector<files::Entry> entries;
  if (int error = files::read_directory(node->fd, entries); error != 0) {
    if (node->parent == nullptr) {
      fail(Failure{error, false, Failure::Name::top, "", node->job});
    } else {
      fail(Failure{error, false, Failure::Name::text, path_of(node), node->job});
    }
  }
  for (const files::Entry& entry : entries) {
    if (stopped()) break;
    const char* name = entry.name.c_str();
    bool is_dir = files::entry_is_dir(node->fd, entry, false) == 1;
    struct stat listed {};
    if (is_dir) {
      if (::fstatat(node->fd, name, &listed, AT_SYMLINK_NOFOLLOW) != 0) {
        fail(Failure{errno, false, Failure::Name::text, entry.name, node->job});
        break;
      }
      is_dir = S_ISDIR(listed.st_mode);
    }
    if (!is_dir) {
      if (::unlinkat(node->fd, name, 0) != 0) {
        fail(Failure{errno, false, Failure::Name::text, entry.name, node->job});
        break;
      }
      continue;
    }
    Node* child = new Node;
    child->parent = node;
    child->job = node->job;
    child->name = entry.name;
    child->depth = node->depth + 1;
    child->listed = listed;
    node->pending.fetch_add(1);
    bool hand_on = false;
    if (child->depth < kSplitDepth) {
      std::lock_guard lock(mutex_);
      if (split_open_ < kSplitOpen) {
        ++split_open_;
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

// The node's directory is empty (or the removal stopped): close it, remove it
// unless stopped, and finish each parent whose last subdirectory this was.
void Remover::finish(Node* node) {
  while (node != nullptr) {
    if (node->fd >= 0) ::close(node->fd);
    Node* parent = node->parent;
    bool removed_below = !stopped();
    if (removed_below) {
      int result = parent != nullptr ? ::unlinkat(parent->fd, node->name.c_str(), AT_REMOVEDIR)
                                     : ::rmdir(node->name.c_str());
      if (result != 0) fail(Failure{errno, false, Failure::Name::text, node->name, node->job});
    }
    {
      std::lock_guard lock(mutex_);
      if (node->split) --split_open_;
      if (parent == nullptr) --running_;
    }
    delete node;
    if (parent == nullptr) {
      job_done_.notify_all();
      return;
    }
    if (parent->pending.fetch_sub(1) != 1) return;
    node = parent;
  }
}

// Everything below the node's open directory, depth first, by one worker.
// Errors name what the host's tree removal names: a directory by its path, an
// entry by its own name. False once a failure is recorded or the removal stops.
bool Remover::remove_below(Node* node) {
  struct Level {
    int fd;
    std::string name;  // in the level above
    dev_t dev;
    ino_t ino;
    std::vector<files::Entry> entries;
    size_t next = 0;
  };
  std::vector<Level> levels;  // levels[0] is the node: its descriptor is the node's
  size_t lowest_open = 1;     // levels 1 .. lowest_open-1 have closed their descriptors
  struct Closer {
    std::vector<Level>& levels;
    ~Closer() {
      for (size_t i = 1; i < levels.size(); ++i) {
        if (levels[i].fd >= 0) ::close(levels[i].fd);
      }
    }
  } closer{levels};
  const auto path_to = [&](size_t depth) {
    std::string path = path_of(node);
    for (size_t i = 1; i <= depth; ++i) path += "/" + levels[i].name;
    return path;
  };
  const auto failure = [&](int error, Failure::Name name, std::string text) {
    fail(Failure{error, false, name, std::move(text), node->job});
    return false;
  };

  levels.push_back(Level{node->fd, "", 0, 0, {}});
  if (int error = files::read_directory(node->fd, levels[0].entries); error != 0) {
    return node->parent == nullptr ? failure(error, Failure::Name::top, "")
                                   : failure(error, Failure::Name::text, path_of(node));
  }
  for (;;) {
    if (stopped()) return false;
    Level& level = levels.back();
    if (level.next == level.entries.size()) {
      const size_t depth = levels.size() - 1;
      if (depth == 0) return true;
      if (depth - 1 >= 1 && depth - 1 < lowest_open) {
        Level& above = levels[depth - 1];
        int fd = ::openat(level.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return failure(errno, Failure::Name::text, path_to(depth - 1));
        struct stat st;
        if (::fstat(fd, &st) != 0) {
          ::close(fd);
          return failure(errno, Failure::Name::none, "");
        }
        if (st.st_dev != above.dev || st.st_ino != above.ino) {
          // Moved away while being emptied: never remove what now lies there.
          ::close(fd);
          return failure(ENOENT, Failure::Name::text, path_to(depth - 1));
        }
        above.fd = fd;
        lowest_open = depth - 1;
      }
      std::string name = std::move(level.name);
      ::close(level.fd);
      levels.pop_back();
      if (::unlinkat(levels.back().fd, name.c_str(), AT_REMOVEDIR) != 0) {
        return failure(errno, Failure::Name::text, name);
      }
      continue;
    }
    const files::Entry& entry = level.entries[level.next++];
    const char* name = entry.name.c_str();
    bool is_dir = files::entry_is_dir(level.fd, entry, false) == 1;
    struct stat before;
    if (is_dir) {
      if (::fstatat(level.fd, name, &before, AT_SYMLINK_NOFOLLOW) != 0) {
        return failure(errno, Failure::Name::text, entry.name);
      }
      is_dir = S_ISDIR(before.st_mode);
    }
    if (!is_dir) {
      if (::unlinkat(level.fd, name, 0) != 0) return failure(errno, Failure::Name::text, entry.name);
      continue;
    }
    int fd = ::openat(level.fd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failure(errno, Failure::Name::text, entry.name);
    struct stat opened;
    if (::fstat(fd, &opened) != 0) {
      ::close(fd);
      return failure(errno, Failure::Name::none, "");
    }
    // Replaced by a link since it was listed: never follow it out of the tree.
    if (!same_file(before, opened)) {
      ::close(fd);
      fail(Failure{0, true, Failure::Name::none, "", node->job});
      return false;
    }
    levels.push_back(Level{fd, entry.name, opened.st_dev, opened.st_ino, {}});
    if (levels.size() - lowest_open > kOpenLevels) {
      ::close(levels[lowest_open].fd);
      levels[lowest_open].fd = -1;
      ++lowest_open;
    }
    if (int error = files::read_directory(fd, levels.back().entries); error != 0) {
      return failure(error, Failure::Name::text, path_to(levels.size() - 1));
    }
  }
}

unsigned default_threads() {
  return std::min(std::max(std::thread::hardware_concurrency(), 1u), kMaxThreads);
}

}  // namespace korvi::removal
