#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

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

// Where the interpreter looks a program up when none is named in PATH.
constexpr const char* kDefaultPath = "/bin:/usr/bin";

// posix_spawnp searches this process's PATH. A child given a complete
// environment is looked up on that environment's PATH instead, as the
// interpreter's own subprocess does; the first error other than "not found"
// is the one reported.
int spawn_program(pid_t* pid, const Command& command, const posix_spawn_file_actions_t* actions,
                  const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  const std::string& program = command.argv[0];
  if (!command.env || program.find('/') != std::string::npos)
    return ::posix_spawnp(pid, program.c_str(), actions, attr, argv, envp);
  std::string search = kDefaultPath;
  for (const std::string& entry : *command.env)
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

// The spawn's file actions and attributes, destroyed on every path.
struct SpawnActions {
  SpawnActions() { posix_spawn_file_actions_init(&value); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { posix_spawn_file_actions_destroy(&value); }
  posix_spawn_file_actions_t value;
};

struct SpawnAttributes {
  SpawnAttributes() { posix_spawnattr_init(&value); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
  posix_spawnattr_t value;
};

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

int decode_exit(const siginfo_t& info) {
  return info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
}

}  // namespace

SpawnError::SpawnError(int error_number_, std::string program_)
    : std::runtime_error(std::string(std::strerror(error_number_)) + ": " + program_),
      error_number(error_number_),
      program(std::move(program_)) {}

Child::Child(const Command& command) {
  if (command.argv.empty()) throw SpawnError(EINVAL, "");
  // Each pipe's ends: ours to read, the child's to write.
  files::Descriptor out_read, out_write, err_read, err_write;
  if (command.capture) {
    // O_CLOEXEC: concurrent children never inherit each other's pipe ends.
    for (auto [read_end, write_end] : {std::pair{&out_read, &out_write},
                                       std::pair{&err_read, &err_write}}) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) throw SpawnError(errno, command.argv[0]);
      read_end->reset(ends[0]);
      write_end->reset(ends[1]);
      // A larger pipe means fewer wake-ups for a child that writes a lot; the
      // kernel may refuse (per-user limit), and the default then stays.
      ::fcntl(ends[0], F_SETPIPE_SZ, kPipeSize);
    }
  }
  SpawnActions spawn_actions;
  posix_spawn_file_actions_t& actions = spawn_actions.value;
  if (command.capture) {
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  } else if (command.discard) {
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
  own_group_ = command.capture || command.discard;
  SpawnAttributes spawn_attributes;
  posix_spawnattr_t& attr = spawn_attributes.value;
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

  std::vector<char*> argv = c_strings(command.argv);
  std::vector<char*> envp;
  if (command.env) envp = c_strings(*command.env);
  int rc;
  {
    // Registered before it starts, so that an ending signal from here on
    // finds it; and no longer once it could not start, however that failed.
    signals::Lock lock;
    try {
      signals::enter(*this);
    } catch (const signals::Closed&) {
      throw SpawnError(ECANCELED, command.argv[0]);
    }
    try {
      rc = spawn_program(&pid_, command, &actions, &attr, argv.data(),
                         command.env ? envp.data() : environ);
    } catch (...) {
      signals::leave(*this);
      throw;
    }
    if (rc != 0) signals::leave(*this);
  }
  if (rc != 0) {
    pid_ = -1;
    throw SpawnError(rc, command.argv[0]);
  }
  // The write ends close as this returns: only the child holds them then, so
  // that its exit ends the output.
  out_fd_ = std::move(out_read);
  err_fd_ = std::move(err_read);
  // Where the kernel has none, drain() polls with short sleeps.
  pid_fd_.reset(signals::open_pidfd(pid_));
}

Child::~Child() { kill(); }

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
    pid_fd_.reset();
  } else if (r < 0) {
    // Reaped elsewhere (ECHILD): nothing more to learn.
    exited_ = true;
    pid_fd_.reset();
  }
}

void Child::reap() {
  signals::Lock lock;
  if (reaped_) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) returncode_ = decode_status(status);
  reaped_ = true;
  pid_fd_.reset();
  signals::leave(*this);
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
  files::Descriptor* owners[3];
  nfds_t n = 0;
  for (auto [fd, sink] : {std::pair{&out_fd_, &out_}, std::pair{&err_fd_, &err_}}) {
    if (fd->is_open()) {
      fds[n] = {fd->get(), POLLIN, 0};
      sinks[n] = sink;
      owners[n] = fd;
      ++n;
    }
  }
  nfds_t pipes = n;
  if (!exited_ && pid_fd_.is_open()) {
    fds[n] = {pid_fd_.get(), POLLIN, 0};
    ++n;
  }
  if (n == 0 || (pipes == 0 && !pid_fd_.is_open())) {
    // Nothing to poll on: sleep in short steps while the child runs.
    int step = timeout_ms < 10 ? timeout_ms : 10;
    if (step > 0) ::usleep(static_cast<useconds_t>(step) * 1000);
    return;
  }
  int ready = ::poll(fds, n, timeout_ms);
  if (ready <= 0) return;
  for (nfds_t i = 0; i < pipes; ++i) {
    if (fds[i].revents == 0) continue;
    ssize_t got = sinks[i]->read_from(owners[i]->get());
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) owners[i]->reset();
  }
}

bool Child::wait_for(std::chrono::milliseconds slice) {
  auto deadline = Clock::now() + slice;
  for (;;) {
    if (done()) return true;
    signals::end_all_if_signalled();
    note_exit();
    if (exited_ && !out_fd_.is_open() && !err_fd_.is_open()) {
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
    signals::Lock lock;
    if (own_group_ || sig != SIGINT) send(sig);
  }
  // Drain meanwhile: a child that reports as it ends must not block on a full pipe.
  auto deadline = Clock::now() + grace;
  for (;;) {
    signals::end_all_if_signalled();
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
    signals::Lock lock;
    send(SIGKILL);
  }
  // Wait for the end outside the lock, which others need to start and reap.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  reap();
}

}  // namespace korvi::process
