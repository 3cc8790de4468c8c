// Windows backend of os/strays.h. A process that ends is gone once its handles are closed: there
// are no zombies to reap and orphans are not handed to the program.
#include "os/strays.h"

namespace tarvel::os {

std::vector<pid_t> own_children() { return {}; }

size_t StrayReaper::sweep() { return 0; }
void StrayReaper::start() {}
void StrayReaper::stop() {}
uint64_t StrayReaper::sweeps() const { return 0; }

}  // namespace tarvel::os
