// The update manifest and the versions and dates in it: a release is offered only when it is
// newer and says where its installer and signature are; versions read back from their own text.
#include "fuzz_support.h"
#include "shell/update/manifest.h"
#include "shell/update/semver.h"

namespace {

using shell::update::Version;

void check_version_text(std::string_view text) {
  const auto version = Version::parse(text);
  if (!version) return;
  const auto again = Version::parse(version->text());
  fuzz::check(again && *again == *version && again->text() == version->text() && again->build == version->build,
              "a version does not read back from its own text");
  const Version release{version->major, version->minor, version->patch, {}, {}};
  fuzz::check(version->pre.empty() ? *version == release : *version < release,
              "a pre-release does not sort before its release");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto input = fuzz::text(data, size);
  check_version_text(input);
  (void)shell::update::is_rfc3339(input);

  static const Version current = *Version::parse("0.23.0");
  static const shell::update::Target target{"linux", "x86_64", "tarball"};
  const auto release = shell::update::parse_manifest(input, current, target);
  if (!release) {
    fuzz::check(!release.error().empty(), "a refused manifest without a reason");
    return 0;
  }
  if (!*release) return 0;  // not newer
  const auto& r = **release;
  fuzz::check(r.version > current, "an update that is not newer");
  fuzz::check(!r.url.empty() && !r.signature.empty(), "an update without its installer or signature");
  fuzz::check(!r.pub_date || shell::update::is_rfc3339(*r.pub_date), "an update with a malformed date");
  check_version_text(r.version.text());
  return 0;
}
