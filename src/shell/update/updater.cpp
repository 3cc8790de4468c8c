/*
 * Looks for a newer release, downloads it into a staging folder, verifies it and hands it to the
 * installer. create() turns the settings into a parsed version and key, check() walks the
 * endpoints until one settles the question, and download_and_install() takes the resulting Release
 * through the remaining steps. Failures travel back as values in std::expected, so the first
 * failing step ends the sequence and the Staging guard clears the folder. Both kinds of fetch are
 * given the address of cancelled_, which is how cancel() reaches a transfer in progress; nothing
 * here resets that flag.
 */
#include "shell/update/updater.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "shell/files.h"
#include "shell/log.h"
#include "shell/update/install.h"

namespace shell::update {
namespace {

constexpr const char* kTarget = "shell::updater";

bool is_success(long status) { return status >= 200 && status < 300; }

// A path given in UTF-8, as the program's strings are: std::filesystem would read a narrow
// string in the system's code page on Windows.
std::filesystem::path utf8_path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The folder of one attempt, removed with everything in it unless it is kept (an installer runs
// from it).
struct Staging {
  // Empty means nothing to remove: so it is before the folder exists, and again once an installer
  // has taken the folder over.
  std::string path;
  ~Staging() {
    if (path.empty()) return;
    // A destructor must not throw, so the error is dropped; a folder left behind is picked up by
    // remove_stale_staging at the next attempt.
    std::error_code ec;
    std::filesystem::remove_all(utf8_path(path), ec);
  }
};

// The folders of earlier attempts beside `prefix`'s (its name and mkdtemp's six characters).
void remove_stale_staging(const std::string& prefix) {
  const auto pattern = utf8_path(prefix);
  const std::u8string name_prefix = pattern.filename().u8string();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(pattern.parent_path(), ec)) {
    const std::u8string name = entry.path().filename().u8string();
    // With a prefix named "up-", "up-a1B2c3" (3 + 6 characters) matches, while "up-notes" is one
    // character short and stays.
    if (name.size() != name_prefix.size() + 6 || !name.starts_with(name_prefix)) continue;
    // is_directory follows symbolic links, so the second test is what keeps a link to a folder
    // from passing as a staging folder.
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    std::error_code removed;
    std::filesystem::remove_all(entry.path(), removed);
    if (removed) log::debug(kTarget, "cannot remove {}: {}", entry.path().string(), removed.message());
  }
}

}  // namespace

Target Settings::this_build() { return running_target(); }

bool names_version(std::string_view comment, const Version& version) {
  size_t start = 0;
  while (start < comment.size()) {
    size_t end = comment.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = comment.size();
    const std::string_view word = comment.substr(start, end - start);
    if (word.starts_with("version:")) {
      const auto named = Version::parse(word.substr(8));
      // Version's == ignores build metadata, so build is compared separately: "version:1.2.0+a"
      // does not name 1.2.0+b. parse accepts a leading "v", so "version:v1.2.0" does name 1.2.0.
      if (named && *named == version && named->build == version.build) return true;
    }
    start = end + 1;
  }
  return false;
}

std::expected<void, std::string> can_install_updates(const std::string& executable) {
  const auto installation = find_installation(executable);
  if (!installation) return std::unexpected(installation.error());
  return {};
}

std::expected<std::unique_ptr<Updater>, std::string> Updater::create(Settings settings) {
  if (settings.endpoints.empty()) return std::unexpected(std::string("no update endpoint is configured"));
  auto key = parse_public_key(settings.pubkey);
  if (!key) return std::unexpected(key.error());
  const auto current = Version::parse(settings.current_version);
  if (!current) return std::unexpected("the running version is not a version: " + settings.current_version);
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<Updater>(new Updater(std::move(settings), *current, *key));
}

Updater::Updater(Settings settings, Version current, const PublicKey& key)
    : settings_(std::move(settings)), current_(std::move(current)), key_(key) {}

Updater::~Updater() = default;

std::expected<void, std::string> Updater::installable() const { return can_install_updates(settings_.executable); }

// A failed transfer or a status outside 2xx moves on to the next endpoint, with `last` keeping the
// latest reason. A 204 or a manifest ends the search, even a manifest that does not parse.
std::expected<std::optional<Release>, CheckError> Updater::check(std::optional<Clock::time_point> deadline) {
  CheckError last{false, "no update endpoint answered"};
  for (const auto& configured : settings_.endpoints) {
    const std::string url = endpoint_url(configured, current_.text(), settings_.target);
    // The 1 stands where download() passes stall_bytes: for a manifest, a single byte is the stall
    // threshold.
    FetchLimits limits{settings_.manifest_limit, deadline, settings_.silence, 1, &cancelled_};
    std::string body;
    const auto fetched = fetch(
        http_, url, "application/json", limits, [](long status) { return is_success(status) && status != 204; },
        [&body](std::string_view piece) -> std::expected<void, std::string> {
          body.append(piece);
          return {};
        });
    if (!fetched) {
      // One deadline covers all endpoints. With 60 s of silence allowed and a deadline 90 s away,
      // a mute first endpoint leaves 30 s for the second; a timeout after the deadline ends the
      // check instead of trying a third.
      if (fetched.error().kind == FetchFailure::TimedOut && deadline && Clock::now() >= *deadline) {
        return std::unexpected(CheckError{true, fetched.error().text});
      }
      if (fetched.error().kind == FetchFailure::TooLarge) {
        last = {false, "the update manifest is larger than " + std::to_string(settings_.manifest_limit) + " bytes"};
      } else {
        last = {false, fetched.error().text};
      }
      log::debug(kTarget, "update endpoint {} failed: {}", url, last.text);
      continue;
    }
    if (fetched->status == 204) {
      log::debug(kTarget, "update endpoint returned 204 No Content");
      return std::nullopt;
    }
    if (!is_success(fetched->status)) {
      last = {false, "update endpoint did not respond with a successful status code"};
      log::debug(kTarget, "update endpoint {} answered {}", url, fetched->status);
      continue;
    }
    auto release = parse_manifest(body, current_, settings_.target);
    if (!release) return std::unexpected(CheckError{false, release.error()});
    return *release;
  }
  return std::unexpected(last);
}

std::expected<void, std::string> Updater::download(const Release& release, const std::string& path) {
  // The "x" in the mode asks for exclusive creation, as in fopen: an existing file is an error and
  // is not overwritten.
  std::unique_ptr<FILE, int (*)(FILE*)> file(open_file(path, "wbx"), &std::fclose);
  if (!file) return std::unexpected("cannot create " + path + ": " + std::strerror(errno));
  FetchLimits limits{settings_.download_limit, Clock::now() + settings_.download_time, settings_.silence,
                     settings_.stall_bytes, &cancelled_};
  const auto fetched = fetch(
      http_, release.url, "application/octet-stream", limits, [](long status) { return is_success(status); },
      [&file](std::string_view piece) -> std::expected<void, std::string> {
        if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
          return std::unexpected("cannot write the download: " + std::string(std::strerror(errno)));
        }
        return {};
      });
  if (!fetched) {
    if (fetched.error().kind == FetchFailure::Cancelled) return std::unexpected(std::string("download cancelled"));
    return std::unexpected("download failed: " + fetched.error().text);
  }
  if (!fetched->body_read) return std::unexpected("Download request failed with status: " + std::to_string(fetched->status));
  // Buffered bytes may fail to reach the disk only now, so the flush is checked; the file then
  // closes on return, before the caller verifies it by path.
  if (std::fflush(file.get()) != 0) return std::unexpected("cannot write the download: " + std::string(std::strerror(errno)));
  return {};
}

std::expected<std::string, std::string> Updater::download_and_install(const Release& release) {
  // Precedence decides: with 1.2.0 running, 1.2.0-rc.1 is older and 1.2.0+b2 is equal, so both are
  // refused.
  if (!(release.version > current_)) {
    return std::unexpected("refusing to install " + release.version.text() + ": it is not newer than " +
                           current_.text());
  }
  // The installation and the signature's form are checked first, so an attempt that cannot succeed
  // creates no folder and downloads nothing.
  const auto installation = find_installation(settings_.executable);
  if (!installation) return std::unexpected(installation.error());
  const auto signature = parse_signature(release.signature);
  if (!signature) return std::unexpected(signature.error());

  const std::string prefix = staging_prefix(*installation);
  // Must run before create_temp_folder: the new folder's name fits the same pattern and would be
  // deleted too.
  remove_stale_staging(prefix);
  Staging staging;
  auto folder = create_temp_folder(prefix);
  if (!folder) {
    const std::string parent = prefix.substr(0, prefix.find_last_of("/\\"));
    return std::unexpected("cannot create a folder in " + parent + ": " + folder.error());
  }
  staging.path = std::move(*folder);
  const std::string archive = staging.path + "/download";

  log::debug(kTarget, "downloading {}", release.url);
  if (auto done = download(release, archive); !done) return std::unexpected(done.error());
  // Nothing downloaded is looked into before this check passes.
  const auto comment = verify_file(key_, *signature, archive);
  if (!comment) return std::unexpected(comment.error());
  // A good signature shows only that the key signed this archive. Without this test, an archive
  // signed as 1.4.0 could be listed in the manifest as 2.0.0 and get past the version comparison
  // above.
  if (!names_version(*comment, release.version)) {
    return std::unexpected("the signature's trusted comment does not name version " + release.version.text());
  }

  // Hooks are optional, and calling an empty std::function throws.
  if (before_install_) before_install_();
  log::debug(kTarget, "installing {}", release.version.text());
  auto program = install_download(*installation, archive, release.version.text(), settings_.product_name,
                                  staging.path, before_exit_);
  if (!program) return std::unexpected(program.error());
  if (program->empty()) staging.path.clear();  // the installer runs from there
  return program;
}

}  // namespace shell::update
