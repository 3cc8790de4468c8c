#pragma once
// The release manifest an update endpoint serves, and the addresses and keys derived from the
// running build.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/update/semver.h"

namespace shell::update {

// The running build as the endpoint and the manifest's platform keys name it.
struct Target {
  std::string os;           // "linux"
  std::string arch;         // "x86_64"
  std::string bundle_type;  // the installer type, e.g. "tarball"
};

struct Release {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the installer's address
  std::string signature;  // base64 text of its minisign signature
};

// The endpoint address with "{{current_version}}", "{{target}}", "{{arch}}" and
// "{{bundle_type}}" (also percent-encoded) replaced.
std::string endpoint_url(std::string_view configured, std::string_view current_version, const Target& target);

// The `platforms` keys looked up for this build, most specific first.
std::vector<std::string> platform_keys(const Target& target);

// Whether `text` is an RFC 3339 date-time ("2026-12-01T10:00:00Z", "…T10:00:00.5+01:00").
bool is_rfc3339(std::string_view text);

// Reads a manifest: none when its version is not newer than `current`, the release otherwise.
// Errors are the texts a failed check reports.
std::expected<std::optional<Release>, std::string> parse_manifest(std::string_view body, const Version& current,
                                                                   const Target& target);

}  // namespace shell::update
