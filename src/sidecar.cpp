#include "sidecar.h"

namespace tarvel {

void Supervisor::stop() {
  restart_wanted_ = false;
  running_ = false;
}

}  // namespace tarvel
