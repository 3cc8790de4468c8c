#pragma once
// The updater: asks the update endpoint for a release newer than the running version, downloads
// it, accepts it only when its minisign signature verifies against the configured key, and
// installs it. Made afresh for each use; nothing is kept between uses.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/http.h"
#include "shell/update/fetch.h"
#include "shell/update/manifest.h"
#include "shell/update/minisign.h"

namespace shell::update {

struct Settings {
  std::vector<std::string> endpoints;  // tried in order
  std::string pubkey;                  // base64 text of a minisign public key file
  std::string current_version;
  Target target = this_build();
  std::string executable;  // the running program, whose installation is updated
  std::string product_name;  // names a downloaded installer ("<product>-<version>-<arch>-setup.exe")
  size_t manifest_limit = 1 << 20;
  size_t download_limit = size_t{1} << 30;
  std::chrono::milliseconds silence{60000};  // longest the server may take to answer, or to send `stall_bytes`
  size_t stall_bytes = 64 << 10;             // of a download: less than this per `silence` is a stall
  std::chrono::milliseconds download_time{std::chrono::hours(1)};  // longest a whole download may take

  static Target this_build();
};

struct CheckError {
  bool timed_out = false;  // the deadline passed before the manifest was in
  std::string text;
};

class Updater {
 public:
  // Fails when the settings cannot work: no endpoint, a key that is not a minisign public key,
  // a running version that is not a version.
  static std::expected<std::unique_ptr<Updater>, std::string> create(Settings settings);
  ~Updater();

  // Runs on the installing thread once the download has verified, just before it is installed.
  void on_before_install(std::function<void()> hook) { before_install_ = std::move(hook); }
  // Runs on the installing thread just before control goes to the new version.
  void on_before_exit(std::function<void()> hook) { before_exit_ = std::move(hook); }

  // The newer release the endpoint offers, or none (status 204, or a version not newer).
  std::expected<std::optional<Release>, CheckError> check(std::optional<Clock::time_point> deadline = std::nullopt);

  // Whether this installation can install an update itself (see can_install_updates).
  std::expected<void, std::string> installable() const;

  // Downloads `release`, verifies it, installs it and runs the before-exit hook. Returns the
  // program to start in place of this one, or an empty text when an installer has taken over
  // (Windows): it starts the new version itself, and this program must end at once. The folders
  // that earlier attempts left (a crash mid-download, an installer that has run) are removed
  // first, so calls must not overlap.
  std::expected<std::string, std::string> download_and_install(const Release& release);

  // Stops a check or download in progress (it fails as cancelled).
  void cancel() { cancelled_ = true; }

 private:
  Updater(Settings settings, Version current, const PublicKey& key);
  std::expected<void, std::string> download(const Release& release, const std::string& path);

  Settings settings_;
  Version current_;
  PublicKey key_;
  HttpClient http_;
  std::atomic<bool> cancelled_{false};
  std::function<void()> before_install_;
  std::function<void()> before_exit_;
};

// Whether the installation of the program `executable` can install updates itself; when it cannot
// (a system package, a build tree), the error says why. download_and_install refuses with this
// same error before it downloads anything.
std::expected<void, std::string> can_install_updates(const std::string& executable);

// Whether a signature's trusted comment names `version` ("version:<version>" among its
// space- or tab-separated words). Only the trusted comment is signed along with the file, so
// this is what ties a signed archive to the version it claims to be.
bool names_version(std::string_view trusted_comment, const Version& version);

}  // namespace shell::update
