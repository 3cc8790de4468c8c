// Installing updates on Windows: not written yet (the per-user installer is to come). Every
// installation reads as one that cannot update itself, so the updater refuses before it
// downloads anything.
#include "shell/update/install.h"

namespace shell::update {
namespace {

constexpr const char* kUnavailable = "installing updates is not available on Windows yet";

}  // namespace

Target running_target() {
  return Target{"windows", build_arch(), "nsis"};
}

std::expected<Installation, std::string> find_installation(const std::string&) {
  return std::unexpected(std::string(kUnavailable));
}

std::expected<std::string, std::string> install_archive(const Installation&, const std::string&, const std::string&,
                                                        const std::string&) {
  return std::unexpected(std::string(kUnavailable));
}

}  // namespace shell::update
