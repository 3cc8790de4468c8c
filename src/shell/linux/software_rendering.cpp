#include "shell/linux/software_rendering.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace shell {

bool gpu_rendering_available(const std::string& dri_folder) {
  const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  if (forced != nullptr && *forced != '\0' && std::string_view(forced) != "0" && std::string_view(forced) != "false") {
    return false;
  }
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri_folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace shell
