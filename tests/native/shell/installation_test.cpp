// How the program tells its installation from the file system: the path that starts it and the
// folder of its shipped files, in installations laid out in temporary folders.
#include <gtest/gtest.h>

#include "os/support.h"
#include "shell/linux/installation.h"

using namespace testsupport;
namespace installation = shell::installation;

namespace {

// An executable file at `path` (folders made as needed).
std::string program_at(const fs::path& path) {
  // The tests here only lay this file out and never run it; what sets it apart is its path and the
  // executable bit added next.
  write_file(path, "#!/bin/sh\n");
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

}  // namespace

TEST(Installation, AnUpdatableInstallationIsStartedThroughItsCurrentLink) {
  TempDir t;
  const std::string old_program = program_at(t / "opt/tarvel/0.23.0/tarvel-desktop");
  const std::string new_program = program_at(t / "opt/tarvel/0.24.0/tarvel-desktop");
  // The target is relative, so it resolves against the folder holding the link: `current` leads to
  // opt/tarvel/0.23.0 inside the temporary folder.
  fs::create_directory_symlink("0.23.0", t / "opt/tarvel/current");
  // Spelled through the link and left unresolved, because launch_path must return this very string
  // and not the version folder behind it.
  const std::string current = (t / "opt/tarvel/current/tarvel-desktop").string();

  EXPECT_EQ(installation::version_folder(old_program), (t / "opt/tarvel/0.23.0").string());
  EXPECT_EQ(installation::resource_folder(old_program), (t / "opt/tarvel/0.23.0").string());
  // However it was started, even through a version folder's own path (an older autostart entry).
  for (const std::string& argv0 : {current, old_program, std::string("tarvel-desktop")}) {
    // Neither "/" nor "/usr/bin" leads into the temporary folder, so for the bare name the answer
    // can come only from the program's own path.
    EXPECT_EQ(installation::launch_path(old_program, argv0, "/", "/usr/bin"), current) << argv0;
  }

  // Updated while this version still runs: `current` names the new one, the old one keeps its files.
  fs::remove(t / "opt/tarvel/current");
  // The old link has to be gone by now: create_directory_symlink throws when the name is taken, it
  // does not replace it.
  fs::create_directory_symlink("0.24.0", t / "opt/tarvel/current");
  // The same string as before the update, yet it now leads to 0.24.0, so an entry written by the
  // old version starts the new one.
  EXPECT_EQ(installation::launch_path(old_program, old_program, "/", ""), current);
  EXPECT_EQ(installation::resource_folder(old_program), (t / "opt/tarvel/0.23.0").string());
  EXPECT_EQ(installation::resource_folder(new_program), (t / "opt/tarvel/0.24.0").string());
}

TEST(Installation, ACurrentLinkToAMissingFolderLeavesTheRunningVersionAsItIs) {
  TempDir t;
  const std::string program = program_at(t / "opt/tarvel/0.23.0/tarvel-desktop");
  fs::create_directory_symlink("0.24.0", t / "opt/tarvel/current");  // an update that never landed
  EXPECT_EQ(installation::launch_path(program, program, "/", ""), program) << "entries must name a program that exists";
  EXPECT_EQ(installation::resource_folder(program), (t / "opt/tarvel/0.23.0").string()) << "it starts from what it has";
}

TEST(Installation, APackagedProgramAndTheLinksItIsStartedBy) {
  TempDir t;
  const std::string program = program_at(t / "usr/bin/tarvel-desktop");
  EXPECT_EQ(installation::version_folder(program), std::nullopt);
  EXPECT_EQ(installation::resource_folder(program), std::nullopt) << "no folder of its own yet";
  // This folder alone turns the answer from nullopt into usr/lib/tarvel-desktop, reached from
  // usr/bin through their common parent.
  fs::create_directories(t / "usr/lib/tarvel-desktop/runner");
  EXPECT_EQ(installation::resource_folder(program), (t / "usr/lib/tarvel-desktop").string());

  fs::create_directories(t / "home/.local/bin");
  // The link's name differs from the program's, so a lookup on PATH has to go by argv0 and not by
  // the program's file name.
  fs::create_symlink(program, t / "home/.local/bin/tarvel");
  const std::string link = (t / "home/.local/bin/tarvel").string();
  const std::string bin = (t / "usr/bin").string();
  // Bears the link's name but is a different file. The search ends at this first hit and falls
  // back to the program's path, though the right link stands later on PATH.
  const std::string other = fs::path(program_at(t / "other/tarvel")).parent_path().string();
  // An argv0 with a slash is taken relative to `cwd`, a bare name is looked up in `path_env`, and
  // whatever does not lead to the running program yields its own path. The relative case also
  // expects the "./" to be gone from the result.
  struct Case {
    const char* what;
    std::string argv0, cwd, path_env, expected;
  } cases[] = {
      {"its own path", program, "/", "", program},
      {"a link to it, by absolute path", link, "/", "", link},
      {"a link to it, relative to the folder started in", "./.local/bin/tarvel", (t / "home").string(), "", link},
      {"a link to it, found on PATH", "tarvel", "/", "/nonexistent::" + (t / "home/.local/bin").string(), link},
      {"found on PATH", "tarvel-desktop", "/", bin, program},
      {"the first on PATH is another program", "tarvel", "/", other + ":" + (t / "home/.local/bin").string(), program},
      {"a name on no PATH entry", "tarvel-desktop", "/", "/nonexistent", program},
      {"a path to another file", "/bin/sh", "/", "", program},
      {"no program path at all", "", "/", bin, program},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(installation::launch_path(program, c.argv0, c.cwd, c.path_env), c.expected) << c.what;
  }
}

TEST(Installation, ABuildTreeHasNoFolderOfShippedFiles) {
  TempDir t;
  const std::string program = program_at(t / "src/build/test/tarvel-desktop");
  EXPECT_EQ(installation::resource_folder(program), std::nullopt);
  EXPECT_EQ(installation::launch_path(program, program, "/", ""), program);
  // Directly in the temporary folder, with neither a version folder nor a bin folder above it to
  // derive a resource folder from.
  const std::string at_root = program_at(t / "tarvel-desktop");
  EXPECT_EQ(installation::resource_folder(at_root), std::nullopt);
}
