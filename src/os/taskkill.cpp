#include "os/process.h"

namespace tarvel::os {

std::vector<std::string> taskkill_arguments(unsigned pid) { return {"/PID", std::to_string(pid), "/T", "/F"}; }

}  // namespace tarvel::os
