#pragma once
// Semantic versions (semver.org 2.0): parsing and precedence.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::update {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
  std::string build;             // build metadata; plays no part in precedence

  // "1.2.3", "1.2.3-rc.1+build.5"; one leading "v" is accepted. None when it is not a version.
  static std::optional<Version> parse(std::string_view text);
  // The canonical text (without a leading "v").
  std::string text() const;

  // Precedence: build metadata is ignored, a pre-release sorts before its release.
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

}  // namespace shell::update
