#include "process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace korvi::process {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPipeSize = 1 << 20;

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A descriptor that becomes readable when the child ends (Linux 5.3 and
// later); -1 where the kernel has none, and then we poll with short sleeps.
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

// Where the interpreter looks a program up when none is named in PATH.
constexpr const char* kDefaultPath = "/bin:/usr/bin";

// posix_spawnp searches this process's PATH. A child given a complete
// environment is looked up on that environment's PATH instead, as the
// interpreter's own subprocess does; the first error other than "not found"
// is the one reported.
int spawn_program(pid_t* pid, const Spec& spec, const posix_spawn_file_actions_t* actions,
                  const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  const std::string& program = spec.argv[0];
  if (!spec.env || program.find('/') != std::string::npos)
    return ::posix_spawnp(pid, program.c_str(), actions, attr, argv, envp);
  std::string search = kDefaultPath;
  for (const std::string& entry : *spec.env)
    if (entry.rfind("PATH=", 0) == 0) search = entry.substr(5);
  int first_error = 0;
  int last_error = ENOENT;
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type end = search.find(':', start);
    std::string dir = search.substr(start, end == std::string::npos ? end : end - start);
    std::string candidate = dir.empty() ? program : dir + "/" + program;
    last_error = ::posix_spawn(pid, candidate.c_str(), actions, attr, argv, envp);
    if (last_error == 0) return 0;
    if (last_error != ENOENT && last_error != ENOTDIR && first_error == 0) first_error = last_error;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return first_error != 0 ? first_error : last_error;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

int decode_exit(const siginfo_t& info) {
  return info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
}

// --- SIGTERM, SIGHUP and SIGQUIT while children run ------------------------------

// SIGQUIT too: Ctrl-\ on the terminal no longer reaches a child in a group of
// its own, and the default action would leave it running.
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGQUIT};

// The first ending signal caught, 0 while none was.
std::atomic<int> pending_signal{0};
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
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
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
std::vector<int> descendants_in_our_group(const std::vector<pid_t>& roots) {
  std::vector<int> held;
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
    int fd = open_pidfd(pid);
    if (fd < 0) continue;
    // Opened after the scan: the same process only if its parent is too.
    pid_t now_parent, group;
    if (parent_and_group(pid, now_parent, group) && now_parent == parent && group == ours)
      held.push_back(fd);
    else
      ::close(fd);
  }
#else
  (void)roots;
#endif
  return held;
}

void signal_held(const std::vector<int>& pidfds, int sig) {
#ifdef SYS_pidfd_send_signal
  for (int fd : pidfds) ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
#else
  (void)pidfds;
  (void)sig;
#endif
}

// Set on the thread that ends this process by a signal, once its children have
// ended: the cleanups' own children then start, run and end as any other.
thread_local bool ending_here = false;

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

}  // namespace

// Every child not yet reaped, the handlers that are ours while there is one,
// and the cleanups to run before an ending signal ends this process.
class Registry {
 public:
  // Recursive: the thread that ends this process keeps it to the end, so that
  // no other thread starts a child meanwhile, and its cleanups still start
  // and reap children of their own.
  static std::recursive_mutex mutex;

  // Under the lock, before the child is started.
  static void enter(Child* child) {
    if (live_.empty() && !ending_here) take_signals();
    live_.push_back(child);
  }
  // Under the lock, once the child was reaped or could not be started.
  static void leave(Child* child) {
    live_.erase(std::remove(live_.begin(), live_.end(), child), live_.end());
    if (live_.empty() && !ending_here) release_signals();
  }

  // Under the lock.
  static void add(EndingCleanup* cleanup) { cleanups_.push_back(cleanup); }
  static void remove(EndingCleanup* cleanup) {
    cleanups_.erase(std::remove(cleanups_.begin(), cleanups_.end(), cleanup), cleanups_.end());
  }

  // Called by whichever thread waits first after the signal came: end every
  // child and its group, reap them, run the cleanups, then end this process
  // by that signal.
  [[noreturn]] static void end_all(int sig) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Found before anything is signalled, while each is still below its child.
    std::vector<pid_t> in_our_group;
    for (Child* child : live_)
      if (!child->own_group_) in_our_group.push_back(child->pid_);
    std::vector<int> strays = descendants_in_our_group(in_our_group);
    for (Child* child : live_) child->send(sig);
    signal_held(strays, sig);
    auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    for (Child* child : live_) {
      siginfo_t info{};
      while (std::chrono::steady_clock::now() < deadline) {
        info.si_pid = 0;
        int r = ::waitid(P_PID, static_cast<id_t>(child->pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r != 0 || info.si_pid == child->pid_) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // The leaders are not reaped yet, so each group id is still theirs.
    for (Child* child : live_) child->send(SIGKILL);
    signal_held(strays, SIGKILL);
    for (int fd : strays) ::close(fd);
    for (Child* child : live_) {
      int status = 0;
      while (::waitpid(child->pid_, &status, 0) < 0 && errno == EINTR) {
      }
      child->reaped_ = true;
    }
    live_.clear();
    run_cleanups();
    release_signals(false);
    die_by(sig);
  }

 private:
  static void take_signals() {
    handler_owner.store(::getpid());
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      // A handler of the caller's, or an ignored signal (nohup), stays.
      if (handler_of(kEndingSignals[i]) != SIG_DFL) continue;
      set_handler(kEndingSignals[i], on_ending_signal);
      taken_[i] = true;
    }
  }

  // While they run, a further ending signal is only noted: each cleanup is
  // bounded, and a second signal must not cut short what the first asked for.
  static void run_cleanups() {
    ending_here = true;
    for (EndingCleanup* cleanup : cleanups_) {
      try {
        cleanup->cleanup_();
      } catch (...) {
      }
    }
  }

  static void release_signals(bool act_on_pending = true) {
    // Caught just as the last child ended: nothing is left to end but the
    // cleanups and us.
    if (int sig = pending_signal.load(); act_on_pending && sig != 0) end_all(sig);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      if (!taken_[i]) continue;
      taken_[i] = false;
      // One the caller installed meanwhile stays.
      if (handler_of(kEndingSignals[i]) == on_ending_signal) set_handler(kEndingSignals[i], SIG_DFL);
    }
  }

  static inline std::vector<Child*> live_;
  static inline std::vector<EndingCleanup*> cleanups_;
  static inline bool taken_[std::size(kEndingSignals)] = {};
};

std::recursive_mutex Registry::mutex;

namespace {

// An ending signal was caught: the waiting thread acts on it.
void end_all_if_signalled() {
  if (int sig = pending_signal.load(); sig != 0 && !ending_here) Registry::end_all(sig);
}

}  // namespace

SpawnError::SpawnError(int error_number_, std::string program_)
    : std::runtime_error(std::string(std::strerror(error_number_)) + ": " + program_),
      error_number(error_number_),
      program(std::move(program_)) {}

Child::Child(const Spec& spec) {
  if (spec.argv.empty()) throw SpawnError(EINVAL, "");
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.capture) {
    // O_CLOEXEC: concurrent children never inherit each other's pipe ends.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      int e = errno;
      for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
        if (fd >= 0) ::close(fd);
      posix_spawn_file_actions_destroy(&actions);
      throw SpawnError(e, spec.argv[0]);
    }
    // A larger pipe means fewer wake-ups for a child that writes a lot; the
    // kernel may refuse (per-user limit), and the default then stays.
    for (int fd : {out_pipe[0], err_pipe[0]}) ::fcntl(fd, F_SETPIPE_SZ, kPipeSize);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  } else if (spec.discard) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // The child gets standard input, output and error and nothing else, even a
  // descriptor some library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

  // The child starts with an empty signal mask (lint workers block every
  // signal) and with the dispositions the interpreter's own subprocess gives:
  // SIGPIPE and SIGXFSZ, which the interpreter ignores, back to the default;
  // a signal ignored by whoever started us (nohup) stays ignored. Handled
  // signals revert to the default at exec anyway.
  own_group_ = spec.capture || spec.discard;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t restored, none;
  sigemptyset(&restored);
  sigaddset(&restored, SIGPIPE);
  sigaddset(&restored, SIGXFSZ);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &restored);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_group_) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv = c_strings(spec.argv);
  std::vector<char*> envp;
  if (spec.env) envp = c_strings(*spec.env);
  int rc;
  {
    // Registered before it starts, so that an ending signal from here on
    // finds it.
    std::lock_guard<std::recursive_mutex> lock(Registry::mutex);
    Registry::enter(this);
    rc = spawn_program(&pid_, spec, &actions, &attr, argv.data(),
                       spec.env ? envp.data() : environ);
    if (rc != 0) Registry::leave(this);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spec.capture) {
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
  }
  if (rc != 0) {
    if (spec.capture) {
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
    }
    pid_ = -1;
    throw SpawnError(rc, spec.argv[0]);
  }
  out_fd_ = spec.capture ? out_pipe[0] : -1;
  err_fd_ = spec.capture ? err_pipe[0] : -1;
  pid_fd_ = open_pidfd(pid_);
}

Child::~Child() {
  kill();
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(pid_fd_);
}

void Child::note_exit() {
  if (exited_ || reaped_) return;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r == 0 && info.si_pid == pid_) {
    exited_ = true;
    returncode_ = decode_exit(info);
    close_fd(pid_fd_);
  } else if (r < 0) {
    // Reaped elsewhere (ECHILD): nothing more to learn.
    exited_ = true;
    close_fd(pid_fd_);
  }
}

void Child::reap() {
  std::lock_guard<std::recursive_mutex> lock(Registry::mutex);
  if (reaped_) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) returncode_ = decode_status(status);
  reaped_ = true;
  close_fd(pid_fd_);
  Registry::leave(this);
}

void Child::send(int sig) {
  if (reaped_) return;
  if (own_group_) {
    ::kill(-pid_, sig);
    // A stopped member (one that read the terminal from the background)
    // acts on the signal only once it runs again.
    if (sig != SIGKILL) ::kill(-pid_, SIGCONT);
  } else {
    ::kill(pid_, sig);
  }
}

// One poll over the open pipes and the pidfd, reading whatever is ready.
void Child::drain(int timeout_ms) {
  pollfd fds[3];
  Output* sinks[3];
  int* owners[3];
  nfds_t n = 0;
  for (auto [fd, sink] : {std::pair{&out_fd_, &out_}, std::pair{&err_fd_, &err_}}) {
    if (*fd >= 0) {
      fds[n] = {*fd, POLLIN, 0};
      sinks[n] = sink;
      owners[n] = fd;
      ++n;
    }
  }
  nfds_t pipes = n;
  if (!exited_ && pid_fd_ >= 0) {
    fds[n] = {pid_fd_, POLLIN, 0};
    ++n;
  }
  if (n == 0 || (pipes == 0 && pid_fd_ < 0)) {
    // Nothing to poll on: sleep in short steps while the child runs.
    int step = timeout_ms < 10 ? timeout_ms : 10;
    if (step > 0) ::usleep(static_cast<useconds_t>(step) * 1000);
    return;
  }
  int ready = ::poll(fds, n, timeout_ms);
  if (ready <= 0) return;
  for (nfds_t i = 0; i < pipes; ++i) {
    if (fds[i].revents == 0) continue;
    ssize_t got = sinks[i]->read_from(*owners[i]);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) close_fd(*owners[i]);
  }
}

bool Child::wait_for(std::chrono::milliseconds slice) {
  auto deadline = Clock::now() + slice;
  for (;;) {
    if (done()) return true;
    end_all_if_signalled();
    note_exit();
    if (exited_ && out_fd_ < 0 && err_fd_ < 0) {
      reap();
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    drain(static_cast<int>(left.count()));
  }
}

void Child::wait() {
  while (!wait_for(std::chrono::milliseconds(1000))) {
  }
}

void Child::stop(int sig, std::chrono::milliseconds grace) {
  if (pid_ <= 0 || reaped_) return;
  {
    std::lock_guard<std::recursive_mutex> lock(Registry::mutex);
    if (own_group_ || sig != SIGINT) send(sig);
  }
  // Drain meanwhile: a child that reports as it ends must not block on a full pipe.
  auto deadline = Clock::now() + grace;
  for (;;) {
    end_all_if_signalled();
    note_exit();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (exited_ || left.count() <= 0) break;
    drain(static_cast<int>(std::min<long long>(left.count(), 10)));
  }
  kill();
}

void Child::kill() {
  if (pid_ <= 0 || reaped_) return;
  {
    // Before the leader is reaped, so that the group id is still its own.
    std::lock_guard<std::recursive_mutex> lock(Registry::mutex);
    send(SIGKILL);
  }
  // Wait for the end outside the lock, which others need to start and reap.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  reap();
}

EndingCleanup::EndingCleanup(std::function<void()> cleanup) : cleanup_(std::move(cleanup)) {
  std::lock_guard<std::recursive_mutex> lock(Registry::mutex);
  Registry::add(this);
}

EndingCleanup::~EndingCleanup() {
  std::lock_guard<std::recursive_mutex> lock(Registry::mutex);
  Registry::remove(this);
}

Result run(const Spec& spec) {
  Child child(spec);
  child.wait();
  return Result{child.returncode(), std::move(child.out()), std::move(child.err())};
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace korvi::process
