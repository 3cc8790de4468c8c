#pragma once
// An installation laid out for updating, release archives, and the update server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "../shell/fixture_server.h"
#include "shell/update/install.h"
#include "shell/update/updater.h"
#include "signing.h"

namespace testsupport {

inline constexpr const char* kProgram = "tarvel-desktop";

// <root>/current -> 0.23.0, <root>/0.23.0/tarvel-desktop
struct Installation {
  TempDir dir;
  fs::path root = dir / "tarvel";

  Installation() {
    write_file(root / "0.23.0" / kProgram, "#!/bin/sh\nexit 0\n");
    fs::permissions(root / "0.23.0" / kProgram, fs::perms::owner_all);
    fs::create_directory_symlink("0.23.0", root / "current");
  }
  std::string executable() const { return (root / "0.23.0" / kProgram).string(); }
  std::string current() const { return fs::read_symlink(root / "current").string(); }
  // Everything in the root but the version folders and `current`: leftovers of an attempt.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root)) {
      const auto name = e.path().filename().string();
      if (name != "current" && name != "0.23.0" && name != "0.24.0") out.push_back(name);
    }
    return out;
  }
};

// How an archive holds the version folder's content: in one top folder, as releases do, or at
// its root, as archives made before releases had that folder do.
enum class Layout { TopFolder, Root };

// A release archive (.tar.gz) holding a version folder: the program, a shell script that
// records its start in $UPDATE_RECORD, and a runner script. `with_program` false leaves the
// program out.
inline fs::path make_archive(const fs::path& folder, const std::string& version, bool with_program = true,
                             Layout layout = Layout::TopFolder) {
  const fs::path archived = folder / ("archived-" + version);
  const fs::path content = layout == Layout::TopFolder ? archived / ("tarvel-" + version + "-linux-x86_64") : archived;
  if (with_program) {
    write_file(content / kProgram, "#!/bin/sh\necho \"started " + version + " $*\" >> \"$UPDATE_RECORD\"\n");
    fs::permissions(content / kProgram, fs::perms::owner_all);
  }
  write_file(content / "runner/client/cli.js", "// the runner of " + version + "\n");
  const fs::path archive = folder / ("tarvel-" + version + ".tar.gz");
  run_or_fail("tar -czf " + archive.string() + " -C " + archived.string() + " .");
  return archive;
}

// The update server, serving the files of its folder under /files/.
struct UpdateServer {
  TempDir files;
  FixtureServer server{TEST_FIXTURES_DIR "/updates/server.mjs", files.str()};

  std::string url(const std::string& path) const { return server.url(path); }
  std::string file_url(const std::string& name) const { return server.url("/files/" + name); }
  void put(const std::string& name, const std::string& body) const { write_file(files / name, body); }
  void put_file(const fs::path& file) const { fs::copy_file(file, files / file.filename(), fs::copy_options::overwrite_existing); }
  // A manifest at /files/latest.json offering `version` for linux-x86_64.
  void offer(const std::string& version, const std::string& url, const std::string& signature,
             const std::optional<std::string>& notes = std::nullopt) const {
    nlohmann::json m = {{"version", version},
                        {"pub_date", "2026-12-01T10:00:00Z"},
                        {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
    if (notes) m["notes"] = *notes;
    put("latest.json", m.dump());
  }
  // What the server was asked for: [{path, accept}].
  nlohmann::json log() const;
};

inline shell::update::Settings settings_for(const UpdateServer& server, const Signer& signer,
                                            const Installation& installation) {
  shell::update::Settings s;
  s.endpoints = {server.file_url("latest.json")};
  s.pubkey = signer.pubkey();
  s.current_version = "0.23.0";
  s.executable = installation.executable();
  return s;
}

inline nlohmann::json UpdateServer::log() const {
  shell::HttpClient client;
  std::string body;
  const auto got = shell::update::fetch(client, url("/log"), "application/json", {}, [](long) { return true; },
                                        [&body](std::string_view piece) -> std::expected<void, std::string> {
                                          body.append(piece);
                                          return {};
                                        });
  EXPECT_TRUE(got) << got.error().text;
  return nlohmann::json::parse(body, nullptr, false);
}

}  // namespace testsupport
