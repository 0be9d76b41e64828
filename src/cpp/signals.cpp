#include "signals.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "files.hpp"

namespace korvi::signals {

namespace {

// SIGQUIT too: Ctrl-\ on the terminal does not reach a child in a group of
// its own, and the default action would leave it running.
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGQUIT};

// The first ending signal caught, 0 while none was; and how many interrupts
// came, held-back Ctrl-Cs included.
std::atomic<int> pending_signal{0};
std::atomic<int> interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
// The process that installed the handler: a copy made by fork() without exec
// must not keep it, or it would no longer end by these signals.
std::atomic<pid_t> handler_owner{0};

extern "C" void on_ending_signal(int sig) {
  if (::getpid() != handler_owner.load()) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);  // delivered with the default action once the handler returns
    return;
  }
  int none = 0;
  pending_signal.compare_exchange_strong(none, sig);
  interrupts.fetch_add(1);
}

using Handler = void (*)(int);

// The signal's handler, SIG_DFL or SIG_IGN; a three-argument handler never
// equals either, nor ours.
Handler handler_of(int sig) {
  struct sigaction current {};
  ::sigaction(sig, nullptr, &current);
  return current.sa_handler;
}

void set_handler(int sig, Handler handler) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (handler != SIG_DFL) action.sa_flags = SA_RESTART | SA_ONSTACK;
  ::sigaction(sig, &action, nullptr);
}

// --- what a child in our own group started ----------------------------------------

// The parent and the process group of a live process, from /proc.
bool parent_and_group(pid_t pid, pid_t& parent, pid_t& group) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  files::Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.is_open()) return false;
  char buf[256];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "pid (name) state ppid pgrp ...": the name may hold anything, even ')'.
  const char* end_of_name = std::strrchr(buf, ')');
  char state = 0;
  int ppid = 0, pgrp = 0;
  if (end_of_name == nullptr || std::sscanf(end_of_name + 1, " %c %d %d", &state, &ppid, &pgrp) != 3)
    return false;
  parent = ppid;
  group = pgrp;
  return state != 'Z';
}

// The live descendants of `roots` that stayed in our process group, each held
// by a pidfd: killpg cannot reach them without reaching whoever started us,
// and a pidfd never signals a process that took a reused pid.
std::vector<files::Descriptor> descendants_in_our_group(const std::vector<pid_t>& roots) {
  std::vector<files::Descriptor> held;
#ifdef SYS_pidfd_send_signal
  pid_t ours = ::getpgrp();
  std::vector<std::pair<pid_t, pid_t>> members;  // (pid, parent)
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      pid_t parent, group;
      if (pid > 0 && parent_and_group(pid, parent, group) && group == ours)
        members.emplace_back(pid, parent);
    }
    ::closedir(proc);
  }
  std::vector<std::pair<pid_t, pid_t>> found;
  std::vector<pid_t> parents(roots);
  for (size_t i = 0; i < parents.size(); ++i)
    for (auto [pid, parent] : members)
      if (parent == parents[i]) {
        found.emplace_back(pid, parent);
        parents.push_back(pid);
      }
  for (auto [pid, parent] : found) {
    files::Descriptor fd(open_pidfd(pid));
    if (!fd.is_open()) continue;
    // Opened after the scan: the same process only if its parent is too.
    pid_t now_parent, group;
    if (parent_and_group(pid, now_parent, group) && now_parent == parent && group == ours)
      held.push_back(std::move(fd));
  }
#else
  (void)roots;
#endif
  return held;
}

void signal_held(const std::vector<files::Descriptor>& pidfds, int sig) {
#ifdef SYS_pidfd_send_signal
  for (const files::Descriptor& fd : pidfds) {
    ::syscall(SYS_pidfd_send_signal, fd.get(), sig, nullptr, 0);
  }
#else
  (void)pidfds;
  (void)sig;
#endif
}

// --- the registry -------------------------------------------------------------------

// Recursive: the thread that ends this process keeps it to the end, so that
// no other thread starts a child meanwhile, and its cleanups still start and
// reap children of their own. Never destroyed, like the lists below: a
// thread that outlives the interpreter may use them while the process exits.
std::recursive_mutex& registry_mutex = *new std::recursive_mutex;
// Under the lock: every child not yet reaped, and the cleanups that live.
std::vector<LiveChild*>& live = *new std::vector<LiveChild*>;
std::vector<const std::function<void()>*>& cleanups =
    *new std::vector<const std::function<void()>*>;
bool taken[std::size(kEndingSignals)] = {};

// The FinishFirst objects alive, and when the signal they hold back stops
// being held (steady clock ticks; 0 until one is held).
std::atomic<int> finishing{0};
std::atomic<std::chrono::steady_clock::rep> held_until{0};
// Under the lock: set at the end of the interpreter, when no child may start
// any more but a cleanup's own.
bool closed = false;

// Set on the thread that ends this process by a signal, once its children have
// ended: the cleanups' own children then start, run and end as any other.
thread_local bool ending_here = false;

void take_signals() {
  handler_owner.store(::getpid());
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    // A handler of the caller's, or an ignored signal (nohup), stays.
    if (handler_of(kEndingSignals[i]) != SIG_DFL) continue;
    set_handler(kEndingSignals[i], on_ending_signal);
    taken[i] = true;
  }
}

void restore_signals() {
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (!taken[i]) continue;
    taken[i] = false;
    // One the caller installed meanwhile stays.
    if (handler_of(kEndingSignals[i]) == on_ending_signal) set_handler(kEndingSignals[i], SIG_DFL);
  }
}

// While they run, a further ending signal is only noted: each cleanup is
// bounded, and a second signal must not cut short what the first asked for.
void run_cleanups() {
  ending_here = true;
  for (const std::function<void()>* cleanup : cleanups) {
    try {
      (*cleanup)();
    } catch (...) {
    }
  }
}

[[noreturn]] void die_by(int sig) {
  set_handler(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  // Unblocked in this thread (a lint worker blocks every signal), so raise()
  // delivers it before it returns.
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// Under the lock: sends `sig` to every child (to its group when it has one)
// and to what the children in our group started there; returns the latter,
// held, for a later signal.
std::vector<files::Descriptor> signal_every_child(int sig) {
  // Found before anything is signalled, while each is still below its child.
  std::vector<pid_t> in_our_group;
  for (LiveChild* child : live)
    if (!child->own_group()) in_our_group.push_back(child->pid());
  std::vector<files::Descriptor> strays = descendants_in_our_group(in_our_group);
  for (LiveChild* child : live) child->send(sig);
  signal_held(strays, sig);
  return strays;
}

// Called by whichever thread, after the signal came, first waits or lets go
// of the last child or cleanup (drop_regime), which may hold the GIL (a child
// killed by host): end every child and its group, reap them, run the
// cleanups, then end this process by that signal.
[[noreturn]] void end_all(int sig) {
  std::lock_guard<std::recursive_mutex> lock(registry_mutex);
  std::vector<files::Descriptor> strays = signal_every_child(sig);
  auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  for (LiveChild* child : live) {
    siginfo_t info{};
    while (std::chrono::steady_clock::now() < deadline) {
      info.si_pid = 0;
      int r = ::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT);
      if (r != 0 || info.si_pid == child->pid()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The leaders are not reaped yet, so each group id is still theirs.
  for (LiveChild* child : live) child->send(SIGKILL);
  signal_held(strays, SIGKILL);
  strays.clear();
  for (LiveChild* child : live) {
    int status = 0;
    while (::waitpid(child->pid(), &status, 0) < 0 && errno == EINTR) {
    }
    child->mark_reaped();
  }
  live.clear();
  run_cleanups();
  restore_signals();
  die_by(sig);
}

// Under the lock: the regime is ours while a child or a cleanup is registered.
bool regime_needed() { return !live.empty() || !cleanups.empty(); }

// Adds `item` to `list` (live or cleanups), taking the regime for the first.
template <typename Item>
void register_in(std::vector<Item>& list, Item item) {
  const bool first = !regime_needed();
  list.push_back(item);  // may throw: nothing is taken then
  if (first && !ending_here) take_signals();
}

// After a child or a cleanup left: a signal caught meanwhile, with nothing
// left to end but the cleanups and us, ends us now.
void drop_regime() {
  if (regime_needed() || ending_here) return;
  if (int sig = pending_signal.load(); sig != 0) end_all(sig);
  restore_signals();
}

// Whether the caught `sig` is held back by a FinishFirst: the first
// interrupt, not SIGQUIT, and within the bound counted from when it was
// first seen here.
bool is_held_back(int sig) {
  if (finishing.load() == 0 || sig == SIGQUIT || interrupts.load() > 1) return false;
  using Clock = std::chrono::steady_clock;
  const Clock::rep now = Clock::now().time_since_epoch().count();
  const Clock::rep bound = std::chrono::duration_cast<Clock::duration>(kFinishBound).count();
  Clock::rep unset = 0;
  held_until.compare_exchange_strong(unset, now + bound);
  return now < held_until.load();
}

}  // namespace

Lock::Lock() { registry_mutex.lock(); }
Lock::~Lock() { registry_mutex.unlock(); }

void enter(LiveChild& child) {
  if (closed && !ending_here) throw Closed();
  register_in(live, &child);
}

void leave(LiveChild& child) {
  live.erase(std::remove(live.begin(), live.end(), &child), live.end());
  drop_regime();
}

void end_all_if_signalled() {
  int sig = pending_signal.load();
  if (sig == 0 || ending_here || is_held_back(sig)) return;
  end_all(sig);
}

FinishFirst::FinishFirst() {
  // Ctrl-Cs that a caller held back and then let go count no more.
  if (finishing.fetch_add(1) == 0 && pending_signal.load() == 0) interrupts.store(0);
}
FinishFirst::~FinishFirst() { finishing.fetch_sub(1); }

int held_back() {
  int sig = pending_signal.load();
  return sig != 0 && is_held_back(sig) ? sig : 0;
}

void note_interrupt() { interrupts.fetch_add(1); }

void end_for_exit() {
  Lock lock;
  closed = true;
  signal_every_child(SIGKILL);
  run_cleanups();
}

EndingCleanup::EndingCleanup(std::function<void()> cleanup) : cleanup_(std::move(cleanup)) {
  Lock lock;
  register_in(cleanups, static_cast<const std::function<void()>*>(&cleanup_));
}

EndingCleanup::~EndingCleanup() {
  Lock lock;
  // A signal caught since the last wait still finds this cleanup.
  end_all_if_signalled();
  cleanups.erase(std::remove(cleanups.begin(), cleanups.end(), &cleanup_), cleanups.end());
  drop_regime();
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace korvi::signals
