#include "container.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "process.hpp"

namespace korvi::container {

namespace {

using Clock = std::chrono::steady_clock;

// How often a container that was not found is asked for again.
constexpr std::chrono::milliseconds kPoll{250};

// A name that no other container has, so that the run's container can be
// found and removed without asking docker which one it was.
std::string unique_name() {
  std::random_device random;
  uint64_t bits = (uint64_t{random()} << 32) | random();
  char name[32];
  std::snprintf(name, sizeof name, "korvi-%016" PRIx64, bits);
  return name;
}

// Runs `docker ARGS...` until `deadline` at most; its status (-1 when it was
// cut short or could not start) and what it wrote on standard output.
int ask_docker(const std::vector<std::string>& args, Clock::time_point deadline,
               std::string* out = nullptr) {
  try {
    process::Command command;
    command.argv = {"docker"};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.capture = true;
    process::Child child(command);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !child.wait_for(left)) {
      child.kill();
      return -1;
    }
    if (out != nullptr) out->assign(child.out().data(), child.out().size());
    return child.returncode();
  } catch (...) {
    return -1;
  }
}

}  // namespace

Container::Container() : name_(unique_name()) {}

Clock::time_point Container::deadline() {
  Clock::rep unset = 0;
  const Clock::rep proposed = (Clock::now() + kRemovalBound).time_since_epoch().count();
  deadline_.compare_exchange_strong(unset, proposed);
  return Clock::time_point(Clock::duration(deadline_.load()));
}

void Container::remove() {
  const Clock::time_point until = deadline();
  // `docker rm -f` names each container it removed on standard output; one
  // that was there had been created, so nothing of this run's comes later.
  auto removed = [&] {
    std::string out;
    return ask_docker({"rm", "-f", name_}, until, &out) == 0 &&
           out.find(name_) != std::string::npos;
  };
  if (removed()) return;
  Clock::time_point absent_since = Clock::now();
  while (Clock::now() < until) {
    if (ask_docker({"container", "inspect", name_}, until) == 0) {
      if (removed()) return;
      absent_since = Clock::now();
      continue;
    }
    if (Clock::now() - absent_since >= kAbsentFor) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(kPoll, until - Clock::now()));
  }
}

}  // namespace korvi::container
