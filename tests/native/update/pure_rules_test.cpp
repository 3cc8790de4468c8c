// Versions, dates, endpoint addresses and manifests: the rules of an update check that need
// no network.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "shell/update/manifest.h"
#include "shell/update/semver.h"
#include "shell/update/updater.h"

namespace {

using shell::update::is_rfc3339;
using shell::update::parse_manifest;
using shell::update::Target;
using shell::update::Version;

const Target kLinux{"linux", "x86_64", "tarball"};
const Version kCurrent = *Version::parse("0.23.0");

TEST(UpdateVersion, ParsesAndOrdersLikeSemver) {
  // Each is lower than the next.
  const char* ordered[] = {"0.9.0",      "0.22.9",       "0.23.0-alpha", "0.23.0-alpha.1", "0.23.0-alpha.beta",
                           "0.23.0-beta", "0.23.0-beta.2", "0.23.0-beta.11", "0.23.0-rc.1",   "0.23.0",
                           "0.23.1",     "0.24.0",       "1.0.0",        "10.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    const auto a = Version::parse(ordered[i]), b = Version::parse(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " / " << ordered[i + 1];
    EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(*b, *a);
  }
  EXPECT_EQ(*Version::parse("v0.23.0"), kCurrent);
  EXPECT_EQ(*Version::parse("0.23.0+build.7"), kCurrent);  // build metadata has no precedence
  EXPECT_EQ(Version::parse("v1.2.3-rc.1+b.2")->text(), "1.2.3-rc.1+b.2");

  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
                          "1.2.x", "a.b.c", "1.2.3 ", "../1.2.3", "1.2.3/x", "99999999999999999999.0.0", "vv1.2.3"}) {
    EXPECT_FALSE(Version::parse(bad)) << '"' << bad << '"';
  }
}

TEST(UpdateManifest, PublicationDatesFollowRfc3339) {
  for (const char* good : {"2026-12-01T10:00:00Z", "2026-12-01t10:00:00z", "2026-12-01T10:00:00.123456Z",
                           "2024-02-29T23:59:60+01:00", "2026-12-01T10:00:00-07:30"}) {
    EXPECT_TRUE(is_rfc3339(good)) << good;
  }
  for (const char* bad : {"", "2026-12-01", "2026-12-01 10:00:00Z", "2026-12-01T10:00:00", "2026-13-01T10:00:00Z",
                          "2026-02-29T10:00:00Z", "2026-04-31T10:00:00Z", "2026-12-01T24:00:00Z",
                          "2026-12-01T10:00:00.Z", "2026-12-01T10:00:00+0100", "2026-12-01T10:00:00Zjunk",
                          "yesterday"}) {
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
  }
}

TEST(UpdateManifest, EndpointPlaceholdersAndPlatformKeys) {
  EXPECT_EQ(shell::update::endpoint_url("https://s/updates/latest.json", "0.23.0", kLinux),
            "https://s/updates/latest.json");
  EXPECT_EQ(shell::update::endpoint_url("https://s/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}",
                                        "0.23.0", kLinux),
            "https://s/linux/x86_64/0.23.0?b=tarball");
  EXPECT_EQ(shell::update::endpoint_url("https://s/%7B%7Btarget%7D%7D-%7b%7barch%7d%7d/%7B%7Bcurrent_version%7D%7D",
                                        "0.23.0", kLinux),
            "https://s/linux-x86_64/0.23.0");
  EXPECT_EQ(shell::update::platform_keys(kLinux), (std::vector<std::string>{"linux-x86_64-tarball", "linux-x86_64"}));
}

struct ManifestCase {
  const char* name;
  std::string body;
  // Exactly one of these: the error text (or its start), or the offered version ("" = none).
  std::string error;
  std::string offered;
  std::string url = "";
};

TEST(UpdateManifest, ReadsTheOfferOrFailsWithItsText) {
  const std::string entry = R"({"url":"https://d/a.tar.gz","signature":"c2ln"})";
  const ManifestCase cases[] = {
      {"newer, platforms", R"({"version":"0.24.0","platforms":{"linux-x86_64":)" + entry + "}}", "", "0.24.0",
       "https://d/a.tar.gz"},
      {"bundle-specific key first",
       R"({"version":"0.24.0","platforms":{"linux-x86_64":{"url":"https://d/plain","signature":"x"},"linux-x86_64-tarball":)" +
           entry + "}}",
       "", "0.24.0", "https://d/a.tar.gz"},
      {"top-level url and signature", R"({"version":"v1.0.0","url":"https://d/t","signature":"s"})", "", "1.0.0",
       "https://d/t"},
      {"same version", R"({"version":"0.23.0","url":"u","signature":"s"})", "", ""},
      {"older version", R"({"version":"0.22.1","url":"u","signature":"s"})", "", ""},
      {"older version needs no platform entry", R"({"version":"0.1.0","platforms":{}})", "", ""},
      {"pre-release of the running version", R"({"version":"0.23.0-rc.1","url":"u","signature":"s"})", "", ""},
      {"not JSON", "<html>", "the update manifest is not valid JSON", ""},
      {"empty", "", "the update manifest is not valid JSON", ""},
      {"not an object", "[1,2]", "the update manifest is not a JSON object", ""},
      {"deep", std::string(100000, '[') + std::string(100000, ']'), "the update manifest is nested too deeply", ""},
      {"no version", R"({"url":"u","signature":"s"})", "the `version` field was not set on the updater response", ""},
      {"version not text", R"({"version":24})", "the `version` field of the updater response is not text", ""},
      {"version not a version", R"({"version":"latest"})", "invalid value for `version`: latest", ""},
      {"notes not text", R"({"version":"0.24.0","notes":["a"],"url":"u","signature":"s"})",
       "the `notes` field of the updater response is not text", ""},
      {"bad pub_date", R"({"version":"0.24.0","pub_date":"last tuesday","url":"u","signature":"s"})",
       "invalid value for `pub_date`: last tuesday", ""},
      {"pub_date not text", R"({"version":"0.24.0","pub_date":5,"url":"u","signature":"s"})",
       "invalid value for `pub_date`: 5", ""},
      {"no url", R"({"version":"0.24.0","signature":"s"})", "the `url` field was not set on the updater response", ""},
      {"no signature", R"({"version":"0.24.0","url":"u"})",
       "the `signature` field was not set on the updater response", ""},
      {"url not text", R"({"version":"0.24.0","url":1,"signature":"s"})",
       "the `url` field on the updater response is not text", ""},
      {"platforms not an object", R"({"version":"0.24.0","platforms":[]})",
       "the `platforms` field of the updater response is not an object", ""},
      {"no entry for this platform", R"({"version":"0.24.0","platforms":{"windows-x86_64":)" + entry + "}}",
       "none of the platforms `linux-x86_64-tarball`, `linux-x86_64` was found in the response `platforms` object: "
       R"({"windows-x86_64":{"signature":"c2ln","url":"https://d/a.tar.gz"}})",
       ""},
      {"entry not an object", R"({"version":"0.24.0","platforms":{"linux-x86_64":"https://d"}})",
       "the entry for the platform `linux-x86_64` is not an object", ""},
      {"entry without signature", R"({"version":"0.24.0","platforms":{"linux-x86_64":{"url":"u"}}})",
       "the `signature` field was not set for the platform `linux-x86_64`", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parse_manifest(c.body, kCurrent, kLinux);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    } else if (c.offered.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_FALSE(*result);
    } else {
      ASSERT_TRUE(result && *result) << (result ? "no offer" : result.error());
      EXPECT_EQ((*result)->version.text(), c.offered);
      EXPECT_EQ((*result)->url, c.url);
    }
  }
}

TEST(UpdateManifest, NotesAndDateAreCarriedAndAHugePlatformListIsShortenedInTheError) {
  auto r = parse_manifest(R"({"version":"0.24.0","notes":"Faster.","pub_date":"2026-12-01T10:00:00Z","url":"u","signature":"s"})",
                          kCurrent, kLinux);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->notes, "Faster.");
  EXPECT_EQ((*r)->pub_date, "2026-12-01T10:00:00Z");
  r = parse_manifest(R"({"version":"0.24.0","notes":null,"url":"u","signature":"s"})", kCurrent, kLinux);
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->notes);

  std::string many = R"({"version":"0.24.0","platforms":{)";
  for (int i = 0; i < 5000; ++i) many += (i ? "," : "") + std::string("\"os") + std::to_string(i) + "-x\":{}";
  many += "}}";
  r = parse_manifest(many, kCurrent, kLinux);
  ASSERT_FALSE(r);
  EXPECT_LT(r.error().size(), 700u);
  EXPECT_TRUE(r.error().ends_with("…"));

  // The shortening never splits a character: here byte 400 of the object falls inside one.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "é";
  r = parse_manifest(R"({"version":"0.24.0","platforms":{"a)" + accents + R"(":{}}})", kCurrent, kLinux);
  ASSERT_FALSE(r);
  EXPECT_TRUE(g_utf8_validate(r.error().data(), static_cast<gssize>(r.error().size()), nullptr)) << r.error();
  EXPECT_TRUE(r.error().ends_with("é…"));
}

TEST(UpdateSignature, TrustedCommentMustNameTheVersion) {
  const auto v = *Version::parse("0.24.0");
  EXPECT_TRUE(shell::update::names_version("version:0.24.0", v));
  EXPECT_TRUE(shell::update::names_version("timestamp:1\tversion:v0.24.0\tfile:tarvel.tar.gz", v));
  EXPECT_FALSE(shell::update::names_version("timestamp:1\tfile:tarvel.tar.gz", v));
  EXPECT_FALSE(shell::update::names_version("version:0.23.0", v));
  EXPECT_FALSE(shell::update::names_version("version:0.24.0-rc.1", v));
  EXPECT_FALSE(shell::update::names_version("myversion:0.24.0", v));
  EXPECT_FALSE(shell::update::names_version("", v));
}

}  // namespace
