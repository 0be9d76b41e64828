#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

  // The child starts with default signal dispositions and an empty mask, as
  // the interpreter's own subprocess does.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv = c_strings(spec.argv);
  std::vector<char*> envp;
  if (spec.env) envp = c_strings(*spec.env);
  int rc = spawn_program(&pid_, spec, &actions, &attr, argv.data(),
                         spec.env ? envp.data() : environ);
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

bool Child::try_reap() {
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped_ = true;
    returncode_ = decode_status(status);
    close_fd(pid_fd_);
  } else if (r < 0) {
    // Reaped elsewhere (ECHILD): nothing more to learn.
    reaped_ = true;
    close_fd(pid_fd_);
  }
  return reaped_;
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
  if (!reaped_ && pid_fd_ >= 0) {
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
    try_reap();
    if (done()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    drain(static_cast<int>(left.count()));
  }
}

void Child::wait() {
  while (!wait_for(std::chrono::milliseconds(1000))) {
  }
}

void Child::kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) returncode_ = decode_status(status);
  reaped_ = true;
  close_fd(pid_fd_);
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
