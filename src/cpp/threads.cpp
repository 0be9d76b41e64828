#include "threads.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <system_error>

namespace korvi::threads {

namespace {

// A new thread inherits the mask of the thread that starts it: the starting
// thread blocks the workers' signals for the moment of the start.
class MaskForWorkers {
 public:
  MaskForWorkers() {
    sigset_t blocked;
    sigfillset(&blocked);
    // Synchronous signals stay open: blocking one that a fault raises ends
    // the process without its handler (the sanitizers' included).
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&blocked, fault);
    pthread_sigmask(SIG_SETMASK, &blocked, &previous_);
  }
  MaskForWorkers(const MaskForWorkers&) = delete;
  MaskForWorkers& operator=(const MaskForWorkers&) = delete;
  ~MaskForWorkers() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

}  // namespace

int start(std::vector<std::thread>& started, size_t count,
          const std::function<void(size_t)>& body) {
  MaskForWorkers mask;
  for (size_t i = 0; i < count; ++i) {
    try {
      started.emplace_back(body, i);
    } catch (const std::system_error& error) {
      return error.code().value() != 0 ? error.code().value() : EAGAIN;
    }
  }
  return 0;
}

}  // namespace korvi::threads
