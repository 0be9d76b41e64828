// What a removal worker does with one task: opens a tree's top as the host's
// tree removal opens it, empties a directory near the top by handing its
// subdirectories on to the other workers, and removes a deeper subtree alone
// through a bounded Descent. Every entry is checked to be what was listed,
// never followed out of its tree or into another mount. Plain C++.
#pragma once

#include "removal_schedule.hpp"

namespace korvi::removal {

// Removes what `node` stands for, as far as it can before a failure or a
// stop, and releases it. Never throws: an exception (an allocation that
// failed) becomes the removal's failure, and the other workers stop.
void run(Schedule& schedule, Node& node) noexcept;

}  // namespace korvi::removal
