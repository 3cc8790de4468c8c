// The updater against a real HTTP server on 127.0.0.1, keys and signatures from the real
// minisign command, and an installation laid out in a temporary folder.
#include <gtest/gtest.h>

#include <thread>

#include "support.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using shell::update::Clock;
using shell::update::Updater;

class UpdaterTest : public ::testing::Test {
 protected:
  Signer signer;
  UpdateServer server;
  Installation installation;
  TempDir work;

  std::unique_ptr<Updater> updater(const std::function<void(shell::update::Settings&)>& adjust = {}) {
    auto s = settings_for(server, signer, installation);
    if (adjust) adjust(s);
    auto u = Updater::create(std::move(s));
    EXPECT_TRUE(u) << u.error();
    return u ? std::move(*u) : nullptr;
  }

  // A signed 0.24.0 archive on the server and a manifest offering it.
  void offer_signed(const std::string& comment = "version:0.24.0", bool with_program = true) {
    const auto archive = make_archive(work.path(), "0.24.0", with_program);
    server.put_file(archive);
    server.offer("0.24.0", server.file_url(archive.filename().string()), signer.sign(archive, comment), "Faster.");
  }

  shell::update::Release check_offer(Updater& u) {
    const auto found = u.check();
    EXPECT_TRUE(found && *found) << (found ? "no offer" : found.error().text);
    return found && *found ? **found : shell::update::Release{};
  }
};

TEST_F(UpdaterTest, CheckAsksForJsonAndReadsTheOffer) {
  offer_signed();
  auto u = updater();
  const auto release = check_offer(*u);
  EXPECT_EQ(release.version.text(), "0.24.0");
  EXPECT_EQ(release.notes, "Faster.");
  EXPECT_EQ(server.log(), nlohmann::json::parse(R"([{"path":"/files/latest.json","accept":"application/json"}])"));
}

TEST_F(UpdaterTest, CheckOutcomesByServerAnswer) {
  struct Case {
    const char* name;
    std::string endpoint;
    std::string manifest;  // written to latest.json when not empty
    std::string error;     // empty: no update
  };
  const Case cases[] = {
      {"204", server.url("/status/204"), "", ""},
      {"500", server.url("/status/500"), "", "update endpoint did not respond with a successful status code"},
      {"404", server.url("/status/404"), "", "update endpoint did not respond with a successful status code"},
      {"running version", server.file_url("latest.json"), R"({"version":"0.23.0","url":"u","signature":"s"})", ""},
      {"older version", server.file_url("latest.json"), R"({"version":"0.9.0","url":"u","signature":"s"})", ""},
      {"not JSON", server.file_url("latest.json"), "<html>Bad gateway</html>", "the update manifest is not valid JSON"},
      {"huge", server.file_url("latest.json"), "[" + std::string(2 << 20, ' ') + "]",
       "the update manifest is larger than 1048576 bytes"},
      {"bad pub_date", server.file_url("latest.json"),
       R"({"version":"0.24.0","pub_date":"soon","url":"u","signature":"s"})", "invalid value for `pub_date`: soon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.manifest.empty()) server.put("latest.json", c.manifest);
    auto u = updater([&](auto& s) { s.endpoints = {c.endpoint}; });
    const auto found = u->check(Clock::now() + 10s);
    if (c.error.empty()) {
      ASSERT_TRUE(found) << found.error().text;
      EXPECT_FALSE(*found);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().text, c.error);
      EXPECT_FALSE(found.error().timed_out);
    }
  }
}

TEST_F(UpdaterTest, EndpointsAreTriedInOrderWithTheirPlaceholdersFilledIn) {
  server.put("linux-x86_64.json", R"({"version":"0.24.0","url":"u","signature":"s"})");
  auto u = updater([&](auto& s) {
    s.endpoints = {server.url("/status/503"), server.url("/files/{{target}}-%7B%7Barch%7D%7D.json?v={{current_version}}")};
  });
  EXPECT_EQ(check_offer(*u).version.text(), "0.24.0");
  const auto log = server.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["path"], "/files/linux-x86_64.json");
}

TEST_F(UpdaterTest, ASilentServerTimesOutAtTheDeadlineAndAClosedPortFailsAtOnce) {
  auto u = updater([&](auto& s) { s.endpoints = {server.url("/hang")}; });
  const auto start = Clock::now();
  auto found = u->check(start + 1500ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().timed_out);
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 2500ms);

  u = updater([&](auto& s) { s.endpoints = {"http://127.0.0.1:9/updates/latest.json"}; });
  const auto refused_at = Clock::now();
  found = u->check(refused_at + 10s);
  EXPECT_LT(Clock::now() - refused_at, 3s);
  ASSERT_FALSE(found);
  EXPECT_FALSE(found.error().timed_out);
  EXPECT_FALSE(found.error().text.empty());
}

TEST_F(UpdaterTest, AVerifiedUpdateIsInstalledBesideTheRunningVersionAndCurrentSwitched) {
  offer_signed("timestamp:1765000000\tversion:0.24.0\tfile:tarvel-0.24.0.tar.gz");
  auto u = updater();
  std::string current_at_hook;
  int hooks = 0;
  u->on_before_exit([&] {
    ++hooks;
    current_at_hook = installation.current();
  });
  const auto program = u->download_and_install(check_offer(*u));
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ(*program, (installation.root / "current" / kProgram).string());
  EXPECT_EQ(installation.current(), "0.24.0");
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(current_at_hook, "0.24.0") << "the hook runs once the new version is in place";
  EXPECT_EQ(read_file(installation.root / "0.24.0/runner/client/cli.js"), "// the runner of 0.24.0\n");
  EXPECT_TRUE(fs::exists(installation.root / "0.23.0" / kProgram)) << "the running version stays";
  EXPECT_TRUE(installation.leftovers().empty()) << installation.leftovers().front();
  const auto log = server.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], nlohmann::json({{"path", "/files/tarvel-0.24.0.tar.gz"}, {"accept", "application/octet-stream"}}));

  // The new version's installation is updatable in turn.
  const auto next = shell::update::find_installation(*program);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->folder, (installation.root / "0.24.0").string());
}

TEST_F(UpdaterTest, AFolderLeftByAnEarlierAttemptIsReplaced) {
  write_file(installation.root / "0.24.0/half-unpacked", "x");
  offer_signed();
  auto u = updater();
  ASSERT_TRUE(u->download_and_install(check_offer(*u)));
  EXPECT_FALSE(fs::exists(installation.root / "0.24.0/half-unpacked"));
  EXPECT_TRUE(fs::exists(installation.root / "0.24.0" / kProgram));
  EXPECT_TRUE(installation.leftovers().empty());
}

TEST_F(UpdaterTest, TheVersionFolderIsTheArchivesTopFolderOrElseItsRoot) {
  for (const auto layout : {Layout::TopFolder, Layout::Root}) {
    SCOPED_TRACE(layout == Layout::TopFolder ? "one top folder" : "content at the root");
    Installation fresh;
    TempDir files;
    const auto archive = make_archive(files.path(), "0.24.0", true, layout);
    server.put_file(archive);
    server.offer("0.24.0", server.file_url(archive.filename().string()), signer.sign(archive, "version:0.24.0"));
    auto u = updater([&](auto& s) { s.executable = fresh.executable(); });
    const auto program = u->download_and_install(check_offer(*u));
    ASSERT_TRUE(program) << program.error();
    EXPECT_EQ(fresh.current(), "0.24.0");
    std::vector<std::string> content;
    for (const auto& e : fs::directory_iterator(fresh.root / "0.24.0")) content.push_back(e.path().filename().string());
    std::sort(content.begin(), content.end());
    EXPECT_EQ(content, (std::vector<std::string>{"runner", kProgram}));
    EXPECT_TRUE(fresh.leftovers().empty()) << fresh.leftovers().front();
  }
}

TEST_F(UpdaterTest, NothingIsInstalledUnlessEverythingChecksOut) {
  Signer stranger;
  struct Case {
    const char* name;
    std::function<void(shell::update::Release&)> spoil;
    std::string error;  // its start
  };
  const auto archive = make_archive(work.path(), "0.24.0");
  const auto empty_archive = make_archive(work.path() / "empty", "0.24.0", false);
  const std::string good_signature = signer.sign(archive, "version:0.24.0");
  const Case cases[] = {
      {"tampered download",
       [&](auto&) {
         std::string bytes = read_file(archive);
         bytes[bytes.size() / 2] ^= 1;
         server.put(archive.filename().string(), bytes);
       },
       "the signature does not match the downloaded file"},
      {"another key", [&](auto& r) { r.signature = stranger.sign(archive, "version:0.24.0"); },
       "the signature was made with another key"},
      {"edited trusted comment",
       [&](auto& r) {
         signer.sign(archive, "version:0.20.0");
         std::string text = read_file(signer.folder() / "last.minisig");
         text.replace(text.find("version:0.20.0"), 14, "version:0.24.0");
         r.signature = base64_of(text);
       },
       "the trusted comment of the signature was altered"},
      {"an older release's signed archive offered as 0.24.0",
       [&](auto& r) { r.signature = signer.sign(archive, "version:0.20.0"); },
       "the signature's trusted comment does not name version 0.24.0"},
      {"not a signature", [&](auto& r) { r.signature = "bm9wZQ=="; }, "the signature is not a minisign signature"},
      {"download status", [&](auto& r) { r.url = server.url("/status/404"); },
       "Download request failed with status: 404"},
      {"no program in the archive",
       [&](auto& r) {
         server.put_file(empty_archive);
         r.url = server.file_url(empty_archive.filename().string());
         r.signature = signer.sign(empty_archive, "version:0.24.0");
       },
       "the update does not contain the program tarvel-desktop"},
      {"not a newer version", [&](auto& r) { r.version = *shell::update::Version::parse("0.22.0"); },
       "refusing to install 0.22.0: it is not newer than 0.23.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.put_file(archive);
    shell::update::Release release;
    release.version = *shell::update::Version::parse("0.24.0");
    release.url = server.file_url(archive.filename().string());
    release.signature = good_signature;
    c.spoil(release);
    auto u = updater();
    bool hook = false;
    u->on_before_exit([&] { hook = true; });
    const auto result = u->download_and_install(release);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    EXPECT_FALSE(hook);
    EXPECT_EQ(installation.current(), "0.23.0");
    EXPECT_FALSE(fs::exists(installation.root / "0.24.0"));
    EXPECT_TRUE(installation.leftovers().empty());
  }
}

TEST_F(UpdaterTest, AnInstallationOutsideTheLayoutIsLeftAlone) {
  offer_signed();
  TempDir elsewhere;
  write_file(elsewhere / "bin" / kProgram, "#!/bin/sh\n");
  for (const std::string& executable : {(elsewhere / "bin" / kProgram).string(), std::string("/usr/bin/env")}) {
    SCOPED_TRACE(executable);
    auto u = updater([&](auto& s) { s.executable = executable; });
    const auto result = u->download_and_install(check_offer(*u));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("this installation cannot update itself")) << result.error();
  }
  EXPECT_EQ(server.log().size(), 2u) << "nothing was downloaded";
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(elsewhere.path())) ++entries;
  EXPECT_EQ(entries, 2u) << "nothing was written beside the program";
}

TEST_F(UpdaterTest, ACurrentLinkToAMissingFolderCannotUpdateAndKeepsTheRunningVersion) {
  offer_signed();
  fs::remove(installation.root / "current");
  fs::create_directory_symlink("0.22.0", installation.root / "current");  // its folder is gone
  auto u = updater();
  const auto result = u->download_and_install(check_offer(*u));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("this installation cannot update itself")) << result.error();
  EXPECT_EQ(server.log().size(), 1u) << "nothing was downloaded";
  EXPECT_EQ(installation.current(), "0.22.0");
  EXPECT_TRUE(fs::exists(installation.executable()));
  EXPECT_TRUE(installation.leftovers().empty());
}

TEST_F(UpdaterTest, DownloadsThatStallRunOnOrAreCancelledEndWithoutInstalling) {
  struct Case {
    const char* name;
    std::string path;
    std::function<void(Updater&)> meanwhile;
    std::string error;
    std::function<void(shell::update::Settings&)> adjust = nullptr;
  };
  const Case cases[] = {
      {"stalls", "/stall", nullptr, "download failed: the server stopped sending", [](auto& s) { s.stall_bytes = 1; }},
      {"trickles a byte at a time", "/trickle", nullptr,
       "download failed: the server sent fewer than 1024 bytes in 1000 ms", [](auto& s) { s.stall_bytes = 1024; }},
      {"keeps going past its deadline", "/trickle", nullptr, "download failed: timed out",
       [](auto& s) {
         s.stall_bytes = 1;
         s.download_time = 1500ms;
       }},
      {"larger than allowed", "/endless", nullptr, "download failed: the response is larger than 4194304 bytes"},
      {"cancelled", "/endless",
       [](Updater& u) {
         std::this_thread::sleep_for(300ms);
         u.cancel();
       },
       "download cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::update::Release release;
    release.version = *shell::update::Version::parse("0.24.0");
    release.url = server.url(c.path);
    release.signature = signer.sign(installation.root / "0.23.0" / kProgram, "version:0.24.0");
    auto u = updater([&](auto& s) {
      s.silence = 1s;
      s.download_limit = c.meanwhile ? size_t{1} << 40 : 4 << 20;
      if (c.adjust) c.adjust(s);
    });
    // What an attempt cut short by a crash left behind goes as well.
    write_file(installation.root / ".update-Xy12z9" / "download", "partial");
    std::thread side;
    if (c.meanwhile) side = std::thread([&] { c.meanwhile(*u); });
    const auto start = Clock::now();
    const auto result = u->download_and_install(release);
    if (side.joinable()) side.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(installation.current(), "0.23.0");
    EXPECT_TRUE(installation.leftovers().empty()) << "the partial downloads were removed";
  }
}

TEST(UpdaterSetUp, RefusesSettingsThatCannotWork) {
  Signer signer;
  shell::update::Settings s;
  s.endpoints = {"https://example.invalid/updates/latest.json"};
  s.pubkey = signer.pubkey();
  s.current_version = "0.23.0";
  EXPECT_TRUE(Updater::create(s));
  auto bad = s;
  bad.pubkey = "RWSgT9mK1scBwwWMzMMTUerLTxtIfNi9dR+xrLR9T6RnKJRe8KJQrV2T";  // the key line alone
  EXPECT_EQ(Updater::create(bad).error(), "the update-signing key is not a minisign public key");
  bad = s;
  bad.endpoints.clear();
  EXPECT_EQ(Updater::create(bad).error(), "no update endpoint is configured");
  bad = s;
  bad.current_version = "dev";
  EXPECT_EQ(Updater::create(bad).error(), "the running version is not a version: dev");
}

}  // namespace
