// Removal of build artefacts from the project root: the named trees, then
// every cache directory and compiled file below it, on the removal's workers
// and by descriptors from the root.
#pragma once

namespace korvi::clean {

// Raises the host's error for the first failure; Ctrl-C ends it at once.
void clean();

}  // namespace korvi::clean
