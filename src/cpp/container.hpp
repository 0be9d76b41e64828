// A container that korvi runs: a name that no other container has, and its
// removal within one bound, whichever path asks for it first. Plain C++, so
// that the removal also runs on the way out of an ending signal.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace korvi::container {

// How long removing a container may take, counted from the first removal
// started: an engine that does not answer must not keep an interrupted korvi
// from ending. Within ten seconds of the interrupt, with the docker client's
// grace (signals::kStopGrace) before it.
constexpr std::chrono::milliseconds kRemovalBound{9500};

// How long a container that no removal found must stay absent before it is
// taken as never created: a client ended while the engine was creating its
// container leaves the creation to complete after that.
constexpr std::chrono::milliseconds kAbsentFor{1500};

class Container {
 public:
  Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // "korvi-" and 16 hexadecimal digits.
  const std::string& name() const { return name_; }

  // Stops and removes the container if there is one, and when there is none
  // yet, waits for it to stay absent (kAbsentFor) and removes it if it comes;
  // all of it before the one deadline, set by the first call. Its script runs
  // as the container's first process, which no forwarded signal ends, and a
  // killed docker client leaves it running: this is what ends it. What goes
  // wrong here is left unsaid: the interrupt or the signal that led here is
  // what korvi reports. May run on two threads at once.
  void remove();

 private:
  std::chrono::steady_clock::time_point deadline();

  std::string name_;
  // The removal's deadline (steady clock ticks), 0 until the first removal.
  std::atomic<std::chrono::steady_clock::rep> deadline_{0};
};

}  // namespace korvi::container
