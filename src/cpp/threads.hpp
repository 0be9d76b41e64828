// Starting korvi's worker threads. Every pool starts its threads here, so that
// all of them block the same signals: the interpreter's main thread handles
// Ctrl-C and the ending signals, and a fault still reaches the thread that
// caused it. Plain C++.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace korvi::threads {

// Starts `count` threads, each running `body(index)`, appending them to
// `started`. 0, or the errno of the first start that failed: the threads
// started before it run on, and no more are tried. The calling thread's
// signal mask is the same afterwards on every path.
int start(std::vector<std::thread>& started, size_t count,
          const std::function<void(size_t)>& body);

}  // namespace korvi::threads
