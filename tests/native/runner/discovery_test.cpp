// Tool discovery over real temporary folder trees.
#include <gtest/gtest.h>

#include "../os/support.h"
#include "git.h"
#include "shell/log.h"

using namespace testsupport;
using tarvel::git::Places;
using tarvel::os::PathRules;

namespace {

// Builds small trees of empty files or fixture scripts in temporary folders and checks what the
// tool search picks from them. The first tests fix the search path given to child processes, which
// the runtime search then follows. Next come the runner script and the bundled git, each found
// from a Places value naming the resource, source and executable folders. The last tests join the
// steps: a git that was found is probed once by running it, and the command's environment changes
// only if that run succeeds. Most tests are tables whose paths are relative to a fresh root.
void touch(const fs::path& path) { write_file(path, ""); }

void install_script(const std::string& fixture_name, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(fixture(fixture_name), to, fs::copy_options::overwrite_existing);
  // Sets the mode to read, write and execute for the owner, whatever the fixture file's own mode
  // was, since the probe has to be able to execute the copy.
  fs::permissions(to, fs::perms::owner_all);
}

// Folders outside the test's control that the search always looks at.
bool machine_has_node_in_fixed_folders() {
  // These folders are part of the search even without HOME or PATH, so a runtime installed there
  // would be found in place of the one a test has set up.
  for (const char* dir : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin"}) {
    for (const char* name : {"node", "node.exe"}) {
      // Follows symbolic links, so a link to an installed node counts as well.
      if (fs::is_regular_file(fs::path(dir) / name)) return true;
    }
  }
  return false;
}

// The order matters: the expected paths below are built from this list, and an earlier folder wins
// the search.
const std::vector<std::string> kHomeFolders = {".local/share/fnm/aliases/default/bin", ".local/bin", ".nvm/current/bin",
                                               ".asdf/shims", ".volta/bin", ".cargo/bin"};

std::string joined(const std::vector<std::string>& parts, char sep) {
  std::string out;
  // The separator goes before each part except the first: {"a", "b"} with ':' gives "a:b", and an
  // empty list gives an empty string.
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(1, sep) : "") + parts[i];
  return out;
}

}  // namespace

// The expected order is the home folders, the fixed folders, then the user's PATH, each folder at
// its first place only. An entry such as /home/u/.cargo/bin in PATH is therefore dropped there,
// because it already stands among the home folders.
TEST(ChildPath, VersionManagersFirstThenTheUsersPathWithoutRepeats) {
  std::vector<std::string> posix_home;
  for (const auto& f : kHomeFolders) posix_home.push_back("/home/u/" + f);
  std::vector<std::string> windows_home;
  for (const auto& f : kHomeFolders) windows_home.push_back("C:\\Users\\u\\" + f);
  const std::vector<std::string> fixed = {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin"};
  // Takes its first list by value, so `posix_home` and `windows_home` stay unchanged for the cases
  // that follow.
  auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  struct Case {
    const char* what;
    // Passed in explicitly, which lets the Windows rows run on Linux. Under those rules ';'
    // separates entries, except inside double quotes: "C:\odd;dir" stays one entry and keeps its
    // quotes.
    PathRules rules;
    tarvel::os::Env env;
    // When a home can't be written into a path list, such as /home/odd:name, the whole PATH is
    // expected back untouched, even its empty entry, and not even the fixed folders are added.
    std::string path;
  } cases[] = {
      {"posix, home and path", PathRules::Posix, {{"HOME", "/home/u"}, {"PATH", "/usr/bin:/bin"}},
       joined(cat(cat(posix_home, fixed), {"/usr/bin", "/bin"}), ':')},
      {"posix, a path entry equal to a candidate stays at the candidate's place", PathRules::Posix,
       {{"HOME", "/home/u"}, {"PATH", "/usr/bin:/home/u/.cargo/bin:/usr/local/bin:/usr/bin"}},
       joined(cat(cat(posix_home, fixed), {"/usr/bin"}), ':')},
      {"posix, no PATH", PathRules::Posix, {{"HOME", "/home/u"}}, joined(cat(posix_home, fixed), ':')},
      {"posix, empty entries dropped", PathRules::Posix, {{"PATH", ":/bin::"}}, joined(cat(fixed, {"/bin"}), ':')},
      {"posix, a home holding the separator: PATH as it was", PathRules::Posix,
       {{"HOME", "/home/odd:name"}, {"PATH", "/usr/bin::/bin"}}, "/usr/bin::/bin"},
      {"windows, no HOME", PathRules::Windows, {{"PATH", "C:\\Windows;\"C:\\odd;dir\";C:\\Tools"}},
       joined(fixed, ';') + ";C:\\Windows;\"C:\\odd;dir\";C:\\Tools"},
      {"windows, home", PathRules::Windows, {{"HOME", "C:\\Users\\u"}, {"PATH", "C:\\Windows"}},
       joined(cat(cat(windows_home, fixed), {"C:\\Windows"}), ';')},
      {"windows, a home holding a double quote: PATH as it was", PathRules::Windows,
       {{"HOME", "C:\\Users\\o\"brien"}, {"PATH", "C:\\Windows;C:\\Tools"}}, "C:\\Windows;C:\\Tools"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvel::git::child_path(c.env, c.rules), c.path) << c.what;
}

TEST(FindJsRuntime, CandidatesInOrder) {
  // The fixed folders come before PATH in the search, so a node there would win over p1 and p2 and
  // make the PATH cases fail for reasons outside the test.
  if (machine_has_node_in_fixed_folders()) GTEST_SKIP() << "this machine has node in a fixed search folder";
  struct Case {
    const char* what;
    std::vector<std::string> files;  // below the case's root; "exe/" is the executable's folder
    std::vector<std::string> path;   // PATH folders below the root
    // When false, HOME is left out of the environment although the folder exists. The case without
    // HOME thus shows that the fnm installation is reached through the variable.
    bool home = true;
    std::optional<std::string> found;  // below the root
    // Expected to be true just for a bun beside the executable, not for a node found in the search
    // folders.
    bool from_application = false;
  } cases[] = {
      {"bun next to the executable", {"exe/bun", "exe/bun.exe", "p1/node"}, {"p1"}, true, "exe/bun", true},
      {"bun.exe when there is no bun, before node on PATH", {"exe/bun.exe", "p1/node"}, {"p1"}, true, "exe/bun.exe", true},
      {"node on PATH", {"p1/other", "p2/node"}, {"p1", "p2"}, true, "p2/node"},
      {"node.exe counts", {"p1/node.exe"}, {"p1"}, true, "p1/node.exe"},
      {"node wins over node.exe in one folder", {"p1/node.exe", "p1/node"}, {"p1"}, true, "p1/node"},
      {"a folder named node is not a runtime", {"p1/node/x", "p2/node"}, {"p1", "p2"}, true, "p2/node"},
      {"version-manager folders before PATH", {"home/.volta/bin/node", "p1/node"}, {"p1"}, true, "home/.volta/bin/node"},
      {"an fnm installation", {"home/.local/share/fnm/node-versions/v20.1.0/installation/bin/node"}, {}, true,
       "home/.local/share/fnm/node-versions/v20.1.0/installation/bin/node"},
      {"no fnm search without HOME", {"home/.local/share/fnm/node-versions/v20.1.0/installation/bin/node"}, {}, false,
       std::nullopt},
      {"nothing", {"p1/nodejs"}, {"p1"}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir root;
    // Both folders are made up front, so a case without files in them tests an empty folder and
    // not a missing one.
    fs::create_directories(root / "exe");
    fs::create_directories(root / "home");
    for (const auto& f : c.files) touch(root / f);
    std::vector<std::string> path;
    for (const auto& p : c.path) path.push_back((root / p).string());
    tarvel::os::Env env = {{"PATH", joined(path, ':')}};
    if (c.home) env["HOME"] = (root / "home").string();
    const Places places{std::nullopt, "", (root / "exe").string()};
    const auto runtime = tarvel::git::find_js_runtime(places, env, PathRules::Posix);
    // Covers the near miss too: a file called "nodejs" must not be taken for "node".
    if (!c.found) {
      EXPECT_FALSE(runtime) << c.what << ": found " << runtime->path;
      continue;
    }
    ASSERT_TRUE(runtime) << c.what;
    // The full path is compared, so finding the right name in the wrong folder fails.
    EXPECT_EQ(runtime->path, (root / *c.found).string()) << c.what;
    EXPECT_EQ(runtime->from_application, c.from_application) << c.what;
  }
}

TEST(FindJsRuntime, UnknownExecutableFolderSkipsTheApplicationsRuntime) {
  if (machine_has_node_in_fixed_folders()) GTEST_SKIP() << "this machine has node in a fixed search folder";
  TempDir root;
  touch(root / "p/node");
  // A default Places has no executable folder. The search has to go on to PATH then, and not give
  // up or look for a bun in an empty path.
  const auto runtime = tarvel::git::find_js_runtime(Places{}, {{"PATH", (root / "p").string()}}, PathRules::Posix);
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->path, (root / "p/node").string());
}

TEST(RuntimeCommand, FoundRuntimeOrBareNode) {
  if (machine_has_node_in_fixed_folders()) GTEST_SKIP() << "this machine has node in a fixed search folder";
  TempDir root;
  // The folder p doesn't exist yet, so the first call finds nothing; KEEP stands for the user's
  // other variables, which have to survive.
  const tarvel::os::Env env = {{"PATH", (root / "p").string()}, {"KEEP", "me"}};
  auto bare = tarvel::git::runtime_command(Places{}, env);
  // With no runtime found, the bare name is used and left to be looked up when the command is
  // started.
  EXPECT_EQ(bare.program, "node");
  // The command gets the widened search path and not the user's PATH as it was, so what it starts
  // sees the same folders as the search.
  EXPECT_EQ(bare.env.at("PATH"), tarvel::git::child_path(env));
  EXPECT_EQ(bare.env.at("KEEP"), "me");
  touch(root / "p/node");
  // The same environment gives the full path as soon as the file exists, so the earlier miss
  // wasn't remembered.
  EXPECT_EQ(tarvel::git::runtime_command(Places{}, env).program, (root / "p/node").string());
}

TEST(FindRunnerScript, FirstExistingCandidate) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    // The two unknowns are expressed differently: an unknown resource folder becomes nullopt, an
    // unknown source folder an empty string. Neither may lead to a relative lookup of
    // runner/client/cli.js.
    bool resource_known = true;
    bool build_known = true;
    std::optional<std::string> found;
  } cases[] = {
      {"resource folder first", {"res/runner/client/cli.js", "src/runner/client/cli.js", "exe/runner/client/cli.js"}, true,
       true, "res/runner/client/cli.js"},
      {"then the source tree", {"src/runner/client/cli.js", "exe/runner/client/cli.js"}, true, true,
       "src/runner/client/cli.js"},
      {"then the executable's folder", {"exe/runner/client/cli.js"}, true, true, "exe/runner/client/cli.js"},
      {"any kind of entry counts", {"res/runner/client/cli.js/inner"}, true, true, "res/runner/client/cli.js"},
      {"unknown resource folder is skipped", {"res/runner/client/cli.js", "exe/runner/client/cli.js"}, false, true,
       "exe/runner/client/cli.js"},
      {"an empty source folder is no fallback", {"src/runner/client/cli.js"}, true, false, std::nullopt},
      {"nothing", {"res/runner/cli.js"}, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir root;
    // In the case of "cli.js/inner" the script's own path becomes a folder, and it is still
    // expected to be returned: the search asks for existence, not for a regular file.
    for (const auto& f : c.files) touch(root / f);
    Places places{c.resource_known ? std::optional((root / "res").string()) : std::nullopt,
                  c.build_known ? (root / "src").string() : "", (root / "exe").string()};
    const auto script = tarvel::git::find_runner_script(places);
    if (!c.found) {
      EXPECT_FALSE(script) << c.what;
      continue;
    }
    ASSERT_TRUE(script) << c.what;
    EXPECT_EQ(*script, (root / *c.found).string()) << c.what;
  }
}

TEST(FindRunnerScript, ABrokenLinkDoesNotExist) {
  TempDir root;
  fs::create_directories(root / "res/runner/client");
  // The link sits in the resource folder, which is tried first, and points at nothing. The lookup
  // must follow the link, see that the target is missing and go on to the executable's folder.
  fs::create_symlink(root / "nowhere", root / "res/runner/client/cli.js");
  touch(root / "exe/runner/client/cli.js");
  EXPECT_EQ(tarvel::git::find_runner_script(Places{(root / "res").string(), "", (root / "exe").string()}),
            (root / "exe/runner/client/cli.js").string());
}

// A layout matches when both its git and its git-remote-https are regular files. Layouts 2 and 3
// share cmd/git.exe, so the transport's folder, mingw64 or clangarm64, decides between them. All
// layouts of the resource folder are tried before the source tree.
TEST(FindResourceGit, LayoutsInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // below the root; "res/" and "src/" hold the two git roots
    bool resource_known = true;
    // Expected, below the root; an empty git_exe means nothing is found.
    std::string git_exe;
    // Layout 1 needs one folder; the other two need cmd and the bin folder of the transport, in
    // that order.
    std::vector<std::string> path_dirs;
    // Derived from the layout and not checked on disk: the layout 2 cases expect
    // mingw64/libexec/git-core although their trees have no such folder.
    std::string exec_path;
    // Expected only if the folder holds a file called "description"; a templates folder with other
    // contents counts as absent.
    std::optional<std::string> templates;
  } cases[] = {
      {"layout 1 with templates",
       {"res/resources-git/bin/git", "res/resources-git/libexec/git-core/git-remote-https",
        "res/resources-git/share/git-core/templates/description"},
       true, "res/resources-git/bin/git", {"res/resources-git/bin"}, "res/resources-git/libexec/git-core",
       "res/resources-git/share/git-core/templates"},
      {"templates without a description file",
       {"res/resources-git/bin/git", "res/resources-git/libexec/git-core/git-remote-https",
        "res/resources-git/share/git-core/templates/other"},
       true, "res/resources-git/bin/git", {"res/resources-git/bin"}, "res/resources-git/libexec/git-core", std::nullopt},
      {"layout 2",
       {"res/resources-git/cmd/git.exe", "res/resources-git/mingw64/bin/git-remote-https.exe"},
       true, "res/resources-git/cmd/git.exe", {"res/resources-git/cmd", "res/resources-git/mingw64/bin"},
       "res/resources-git/mingw64/libexec/git-core", std::nullopt},
      {"layout 3 when only the clangarm64 transport is there",
       {"res/resources-git/cmd/git.exe", "res/resources-git/clangarm64/bin/git-remote-https.exe",
        "res/resources-git/clangarm64/share/git-core/templates/description"},
       true, "res/resources-git/cmd/git.exe", {"res/resources-git/cmd", "res/resources-git/clangarm64/bin"},
       "res/resources-git/clangarm64/libexec/git-core", "res/resources-git/clangarm64/share/git-core/templates"},
      {"a git without its transport is skipped for the next layout",
       {"res/resources-git/bin/git", "res/resources-git/cmd/git.exe", "res/resources-git/mingw64/bin/git-remote-https.exe"},
       true, "res/resources-git/cmd/git.exe", {"res/resources-git/cmd", "res/resources-git/mingw64/bin"},
       "res/resources-git/mingw64/libexec/git-core", std::nullopt},
      {"no match in the resources: the source tree",
       {"res/resources-git/bin/git", "src/resources-git/bin/git", "src/resources-git/libexec/git-core/git-remote-https"},
       true, "src/resources-git/bin/git", {"src/resources-git/bin"}, "src/resources-git/libexec/git-core", std::nullopt},
      {"unknown resource folder: only the source tree",
       {"res/resources-git/bin/git", "res/resources-git/libexec/git-core/git-remote-https"}, false, "", {}, "",
       std::nullopt},
      {"a folder where the git should be",
       {"res/resources-git/bin/git/x", "res/resources-git/libexec/git-core/git-remote-https"}, true, "", {}, "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir root;
    for (const auto& f : c.files) touch(root / f);
    // The executable's folder stays unknown because it has no part in these cases; they use the
    // resource folder and the source tree.
    Places places{c.resource_known ? std::optional((root / "res").string()) : std::nullopt, (root / "src").string(),
                  std::nullopt};
    const auto git = tarvel::git::find_resource_git(places);
    // Checked first, since the remaining fields are meaningless in a case where nothing should be
    // found.
    if (c.git_exe.empty()) {
      EXPECT_FALSE(git) << c.what << ": found " << git->git_exe;
      continue;
    }
    ASSERT_TRUE(git) << c.what;
    EXPECT_EQ(git->git_exe, (root / c.git_exe).string()) << c.what;
    std::vector<std::string> dirs;
    for (const auto& d : c.path_dirs) dirs.push_back((root / d).string());
    EXPECT_EQ(git->path_dirs, dirs) << c.what;
    EXPECT_EQ(git->exec_path, (root / c.exec_path).string()) << c.what;
    // The optional is compared as a whole, so an unexpected templates folder fails just as a
    // missing one does.
    EXPECT_EQ(git->templates, c.templates ? std::optional((root / *c.templates).string()) : std::nullopt) << c.what;
  }
}

// The places of an installed program, told from where it lies, lead discovery to the files
// shipped with it, ahead of the source tree of a development build.
TEST(InstalledPlaces, DiscoveryFindsTheFilesShippedWithTheProgram) {
  struct Case {
    const char* what;
    std::string program;  // below the root
    // The two rows differ in where this lies: the versioned installation keeps its files beside
    // the program, while the package has the program in usr/bin and its files under usr/lib.
    std::string shipped;  // the folder holding runner/ and resources-git/, below the root
    std::string link;     // a `current` link to make beside the version folders, when not empty
  } cases[] = {
      {"an updatable installation", "opt/tarvel/0.23.0/tarvel-desktop", "opt/tarvel/0.23.0", "opt/tarvel/current"},
      {"a system package", "usr/bin/tarvel-desktop", "usr/lib/tarvel-desktop", ""},
  };
  for (const auto& c : cases) {
    TempDir root;
    touch(root / c.program);
    // The target is relative, so the link resolves beside itself: opt/tarvel/current leads to
    // opt/tarvel/0.23.0. The program is still addressed through its version folder, and that is
    // the path expected back.
    if (!c.link.empty()) fs::create_directory_symlink("0.23.0", root / c.link);
    for (const char* f :
         {"runner/client/cli.js", "resources-git/bin/git", "resources-git/libexec/git-core/git-remote-https"}) {
      touch(root / c.shipped / f);
    }
    for (const char* f : {"src/runner/client/cli.js", "src/resources-git/bin/git",
                          "src/resources-git/libexec/git-core/git-remote-https"}) {
      touch(root / f);  // a source tree that must not win
    }
    auto places = tarvel::git::places_of((root / c.program).string());
    // Points the source folder at the decoy tree, whatever places_of put there. Without it, the
    // check that shipped files come first would have nothing to compete with.
    places.build_source_dir = (root / "src").string();
    EXPECT_EQ(places.resource_dir, (root / c.shipped).string()) << c.what;
    EXPECT_EQ(tarvel::git::find_runner_script(places), (root / c.shipped / "runner/client/cli.js").string()) << c.what;
    const auto git = tarvel::git::find_resource_git(places);
    ASSERT_TRUE(git) << c.what;
    EXPECT_EQ(git->git_exe, (root / c.shipped / "resources-git/bin/git").string()) << c.what;
  }
}

// An answer needs both signs: git-status-1.sh and git-wrong.sh can each be started, yet neither
// counts as running. The last case has no file at all, so even a failed start must give a plain
// no.
TEST(GitProbe, RunsOnlyAGitThatSaysItsVersionAndExitsZero) {
  struct Case {
    const char* fixture;  // below tests/fixtures/git; empty: no file at all
    bool runs;
  } cases[] = {{"git-ok.sh", true}, {"git-status-1.sh", false}, {"git-wrong.sh", false}, {"", false}};
  for (const auto& c : cases) {
    TempDir root;
    const fs::path git = root / "bin/git";
    if (*c.fixture) install_script(std::string("git/") + c.fixture, git);
    // The probed script gets this environment; it writes the arguments it was called with to the
    // file named by GIT_PROBE_LOG, which makes each run visible from outside.
    const tarvel::os::Env env = {{"PATH", "/usr/bin:/bin"}, {"GIT_PROBE_LOG", (root / "runs").string()}};
    // A new probe for each case, because it keeps its first answer and would carry it into the
    // next one.
    tarvel::git::GitProbe probe;
    EXPECT_EQ(probe.runs_made(), 0);
    EXPECT_EQ(tarvel::git::resource_git_runs(git.string(), env, probe), c.runs) << c.fixture;
    // The answer is kept: a second question, even about another git, runs nothing.
    EXPECT_EQ(tarvel::git::resource_git_runs((root / "other").string(), env, probe), c.runs) << c.fixture;
    // The attempt counts even when there was no file to start, so a missing git isn't tried again
    // either.
    EXPECT_EQ(probe.runs_made(), 1);
    // One "--version" line is proof of a single real run. Without a fixture nothing ran and the
    // record stays empty.
    EXPECT_EQ(read_file(root / "runs"), *c.fixture ? "--version\n" : "") << c.fixture;
  }
}

namespace {

// A git root of layout 1 in `root`/src/resources-git, its git being `git_fixture`.
Places git_places(const TempDir& root, const std::string& git_fixture, bool templates) {
  // Installed as an executable script and not as an empty file, because the probe is going to run
  // it.
  install_script("git/" + git_fixture, root / "src/resources-git/bin/git");
  // The transport may be empty, as only its presence is checked; without it the layout would be
  // passed over.
  touch(root / "src/resources-git/libexec/git-core/git-remote-https");
  if (templates) touch(root / "src/resources-git/share/git-core/templates/description");
  // Leaves the resource and executable folders unknown, so the source tree is the one place where
  // a git can be found.
  return Places{std::nullopt, (root / "src").string(), std::nullopt};
}

}  // namespace

TEST(ApplyGitEnvironment, AWorkingBundledGitGoesFirst) {
  log_for_tests();
  // Both rounds use the same working git, so the difference in GIT_TEMPLATE_DIR comes from the
  // description file alone.
  for (bool templates : {true, false}) {
    TempDir root;
    const Places places = git_places(root, "git-ok.sh", templates);
    tarvel::os::Command command;
    command.env = {{"HOME", "/home/u"}, {"PATH", "/usr/bin:/bin"}};
    // The path is widened before the call, so the check below can show that the bundled folder
    // goes in front even of the version managers' folders.
    command.env["PATH"] = tarvel::git::child_path(command.env, PathRules::Posix);
    tarvel::git::GitProbe probe;
    // Declared inside the loop, so each round sees its own log lines; its destructor then puts
    // standard error back.
    StderrCapture log;
    tarvel::git::apply_git_environment(places, command, probe, PathRules::Posix);
    const std::string git_root = (root / "src/resources-git").string();
    EXPECT_EQ(command.env["PATH"], git_root + "/bin:" + tarvel::git::child_path({{"HOME", "/home/u"}, {"PATH", "/usr/bin:/bin"}}, PathRules::Posix));
    EXPECT_EQ(command.env["GIT_EXEC_PATH"], git_root + "/libexec/git-core");
    if (templates) {
      EXPECT_EQ(command.env["GIT_TEMPLATE_DIR"], git_root + "/share/git-core/templates");
    } else {
      // Without templates the variable must not exist at all. An empty value would still be a
      // setting that git reads.
      EXPECT_FALSE(command.env.contains("GIT_TEMPLATE_DIR"));
    }
    EXPECT_TRUE(log.contains("INFO  tarvel_desktop_lib::sidecar] using the bundled git at " + git_root + "/bin/git"))
        << log.text();
  }
}

TEST(ApplyGitEnvironment, AGitThatDoesNotRunLeavesTheCommandAloneAndWarnsEveryTime) {
  log_for_tests();
  TempDir root;
  const Places places = git_places(root, "git-status-1.sh", true);
  // Shared by both starts below, in contrast to the command, which is new each time.
  tarvel::git::GitProbe probe;
  StderrCapture log;
  for (int start = 0; start < 2; ++start) {
    tarvel::os::Command command;
    command.env = {{"PATH", "/usr/bin:/bin"}, {"GIT_PROBE_LOG", (root / "runs").string()}};
    // A full copy, so the comparison covers any variable that might have been added, changed or
    // removed, and not just PATH.
    const auto before = command.env;
    tarvel::git::apply_git_environment(places, command, probe, PathRules::Posix);
    EXPECT_EQ(command.env, before);
  }
  const std::string warning = "WARN  tarvel_desktop_lib::git] bundled git at " + (root / "src/resources-git/bin/git").string() +
                              " won't run here — using the machine's own";
  const std::string text = log.text();
  size_t count = 0;
  // Counts occurrences by searching again one character after each hit, since a plain "contains"
  // couldn't tell one warning from two.
  for (size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) ++count;
  EXPECT_EQ(count, 2u) << text;
  // Two warnings but one recorded run: the kept answer saves the second probe without silencing
  // the second warning.
  EXPECT_EQ(read_file(root / "runs"), "--version\n") << "the probe ran more than once";
}

TEST(ApplyGitEnvironment, NoBundledGitNoChangeNoLog) {
  log_for_tests();
  TempDir root;
  tarvel::os::Command command;
  command.env = {{"PATH", "/usr/bin"}};
  tarvel::git::GitProbe probe;
  StderrCapture log;
  // Both folders are named but were never created, so the search runs through its candidates and
  // finds none.
  tarvel::git::apply_git_environment(Places{(root / "res").string(), (root / "src").string(), std::nullopt}, command,
                                     probe);
  EXPECT_EQ(command.env, (tarvel::os::Env{{"PATH", "/usr/bin"}}));
  // With no candidate there is nothing to probe, so the single run of this probe is still unused.
  EXPECT_EQ(probe.runs_made(), 0);
  // Having no bundled git is a normal state, unlike one that won't run, and so it is passed over
  // without a log line.
  EXPECT_EQ(log.text(), "");
}
