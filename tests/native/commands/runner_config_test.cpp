// The runner configuration file: reading it, writing it from an enrollment result, clearing it;
// real files in temporary home folders, the settings file in the test process's own home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/enrollment_commands.h"
#include "commands/runner_config.h"
#include "runner/harness.h"
#include "settings.h"
#include "tray.h"

using namespace testsupport;
using namespace std::chrono_literals;
using tarvel::commands::EnrollResult;
using tarvel::commands::read_runner_config;
using tarvel::commands::runner_config_path;

namespace {

// The whole answer when there is nothing usable to read. An object with an empty API key is
// different: it also gives false, but its other fields are still returned.
const std::string kNotEnrolled = R"({"enrolled":false})";

std::string config_in(const TempDir& home) { return (home / ".tarvel-runner.json").string(); }

// What reading the file gives, as the text the page receives, or the error.
std::string read_text(const std::optional<std::string>& path) {
  // Comparing the dumped text and not the values pins the order of the keys as well. The "error: "
  // prefix keeps a failed read from being taken for an answer.
  const auto read = read_runner_config(path);
  return read ? read->dump() : "error: " + read.error();
}

unsigned mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison
  // with 0600 fails on those too. If stat fails, the zeroed struct gives 0.
  return info.st_mode & 07777;
}

// Capabilities are left unset on purpose: the file then holds an empty object for them, which the
// reading side returns as {}.
EnrollResult sample() {
  EnrollResult r;
  r.server = "https://tarvel.example";
  r.api_key = "key-secret-4242";
  r.runner_id = "run_1";
  r.name = "laptop";
  return r;
}

// The settings file as it is on disk (empty when missing).
std::string settings_bytes() { return read_file(tarvel::settings::path()); }

// A known settings content for a test, on disk and in the process's store.
void seed_settings(const Json& values) {
  // Assigning the whole object drops keys that an earlier test left behind. The settings file
  // belongs to the test process and outlives a test, unlike the temporary home folder.
  ASSERT_TRUE(tarvel::settings::update([&](Json& s) { s = values; }));
}

// Calls a command of the enrollment table as the bridge would, with `home` as HOME.
class EnrollmentCommands : public RunnerTest {
 protected:
  shell::CommandResult call(const std::string& name, const Json& args = Json::object()) {
    tarvel::EnrollmentSources sources;
    // The environment is looked up through the fixture on each call, so a test may change `env`
    // between two calls, as RunnerConfigCommandReadsTheHomeFile does by erasing HOME.
    sources.environment = [this] { return env; };
    sources.places = [this](const shell::App&) { return places; };
    for (const auto& command : tarvel::enrollment_commands(sources)) {
      if (command.name != name) continue;
      if (auto checked = shell::check_args(command, args); !checked) return std::unexpected(checked.error());
      return command.run(app, args);
    }
    return std::unexpected("no command " + name);
  }
  // The text the page receives for a successful call, or the error.
  std::string text(const std::string& name) {
    const auto result = call(name);
    if (!result) return "error: " + result.error();
    // The answer may carry its JSON as ready-made text, which is then compared as it is, key order
    // included. A plain value has no such text and is dumped.
    return shell::json_text_of(*result).value_or(result->dump());
  }

  // Must stay above `env`: members are initialised in the order they are declared, and `env` takes
  // its HOME from this folder.
  TempDir home;
  tarvel::os::Env env{{"HOME", home.str()}, {"PATH", "/usr/bin:/bin"}};
  tarvel::git::Places places;
};

}  // namespace

// ---- the path

TEST(RunnerConfigPath, HomeThenUserProfileThenNothing) {
  // HOME wins when both variables are set; USERPROFILE counts only without it. A slash at the end
  // of HOME is not doubled, and with neither variable there is no path at all.
  EXPECT_EQ(runner_config_path({{"HOME", "/h"}, {"USERPROFILE", "/u"}}), "/h/.tarvel-runner.json");
  EXPECT_EQ(runner_config_path({{"HOME", "/h/"}}), "/h/.tarvel-runner.json");
  EXPECT_EQ(runner_config_path({{"USERPROFILE", "/u"}}), "/u/.tarvel-runner.json");
  EXPECT_EQ(runner_config_path({{"PATH", "/bin"}}), std::nullopt);
  EXPECT_EQ(read_text(std::nullopt), kNotEnrolled) << "no path reads as not enrolled";
}

// ---- reading

TEST(RunnerConfigRead, Cases) {
  struct Case {
    const char* what;
    std::string text;
    std::string expected;  // the answer's text: keys in the order enrolled, server, runnerId, name, capabilities
  };
  // The contents fall into groups. JSON without an object, and bytes that are not UTF-8, read as
  // not enrolled and are no error. An object gives back the fields that have the right type, and
  // "enrolled" is true only for a non-empty string as API key: both "" and 5 give false.
  // Capabilities are judged by presence alone, so null is returned while a missing key is left
  // out. Malformed JSON in valid UTF-8 is an error and has its own tests below.
  const Case cases[] = {
      {"an empty array", "[]", kNotEnrolled},
      {"a string", "\"enrolled\"", kNotEnrolled},
      {"null", "null", kNotEnrolled},
      {"an empty object", "{}", kNotEnrolled},
      {"enrolled, the API key never returned, capabilities as the file has them",
       R"({"capabilities":{"z":1,"a":[1]},"name":"box","runnerId":"r1","server":"https://s","apiKey":"k","extra":true})",
       R"({"enrolled":true,"server":"https://s","runnerId":"r1","name":"box","capabilities":{"z":1,"a":[1]}})"},
      {"an empty API key: not enrolled, the other fields still returned",
       R"({"apiKey":"","server":"https://s","runnerId":"r1","name":"box"})",
       R"({"enrolled":false,"server":"https://s","runnerId":"r1","name":"box"})"},
      {"an API key that is no string", R"({"apiKey":5,"server":"https://s"})",
       R"({"enrolled":false,"server":"https://s"})"},
      {"explicit null capabilities are returned as null", R"({"apiKey":"k","capabilities":null})",
       R"({"enrolled":true,"capabilities":null})"},
      {"capabilities of any type pass through", R"({"apiKey":"k","capabilities":"all"})",
       R"({"enrolled":true,"capabilities":"all"})"},
      {"fields that are no strings are left out", R"({"apiKey":"k","server":1,"runnerId":null,"name":["n"]})",
       R"({"enrolled":true})"},
      {"not UTF-8", "{\"apiKey\":\"k\xff\",\"server\":\"s\"}", kNotEnrolled},
      {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), kNotEnrolled},
  };
  for (const auto& c : cases) {
    TempDir home;
    write_file(home / ".tarvel-runner.json", c.text);
    EXPECT_EQ(read_text(config_in(home)), c.expected) << c.what;
  }
}

TEST(RunnerConfigRead, MissingUnreadableHugeOrDeep) {
  TempDir home;
  EXPECT_EQ(read_text(config_in(home)), kNotEnrolled) << "no file";

  fs::create_directory(home / ".tarvel-runner.json");
  EXPECT_EQ(read_text(config_in(home)), kNotEnrolled) << "a folder in its place";
  fs::remove(home / ".tarvel-runner.json");

  // Opening a FIFO for reading normally waits for a writer, so a reader that opened it plainly
  // would hang the test here and not merely fail it.
  ASSERT_EQ(::mkfifo(config_in(home).c_str(), 0600), 0);
  EXPECT_EQ(read_text(config_in(home)), kNotEnrolled) << "a FIFO nobody writes to does not block";
  fs::remove(home / ".tarvel-runner.json");

  // Valid and enrolled, but larger than any configuration: not read at all.
  std::string huge = R"({"apiKey":"k"})";
  // The object is 14 bytes long, so the file ends up 14 bytes over the limit. Blanks after the
  // object keep the JSON valid, which leaves the size as the only reason to turn it down.
  huge.append(tarvel::commands::kRunnerConfigMaxBytes, ' ');
  write_file(home / ".tarvel-runner.json", huge);
  EXPECT_EQ(read_text(config_in(home)), kNotEnrolled) << "huge";

  // A parser that recurses once per bracket could run out of stack here; the answer has to be an
  // ordinary error. The text must also stay within kRunnerConfigMaxBytes, or it would read as not
  // enrolled before being parsed.
  write_file(home / ".tarvel-runner.json", std::string(200'000, '['));
  const auto deep = read_runner_config(config_in(home));
  ASSERT_FALSE(deep) << deep->dump();
  EXPECT_TRUE(deep.error().starts_with(tarvel::commands::kInvalidConfigLabel)) << deep.error();
}

TEST(RunnerConfigRead, InvalidJsonNamesLineAndColumn) {
  TempDir home;
  write_file(home / ".tarvel-runner.json", "{\n  \"apiKey\": \"k\",\n  \"server\": @\n}");
  const auto read = read_runner_config(config_in(home));
  ASSERT_FALSE(read) << read->dump();
  EXPECT_TRUE(read.error().starts_with(tarvel::commands::kInvalidConfigLabel)) << read.error();
  // Both numbers count from 1. On the third line two blanks, the eight characters of "server" with
  // its quotes, the colon and a blank come first, which puts the @ in column 13.
  EXPECT_NE(read.error().find("line 3, column 13"), std::string::npos) << read.error();
}

// ---- writing

TEST(RunnerConfigWrite, ThePrettyFormByteForByte) {
  auto r = sample();
  // The keys are given out of order to show that they are sorted at every level, nested objects
  // included, while arrays keep their order. Empty objects and arrays stay on one line, and no
  // line break follows the last brace.
  r.capabilities = Json::parse(R"({"tools":[],"host":{},"harnesses":["claude","codex"],"n":{"b":1.5,"a":"x\"y"}})");
  const std::string expected =
      "{\n"
      "  \"apiKey\": \"key-secret-4242\",\n"
      "  \"capabilities\": {\n"
      "    \"harnesses\": [\n"
      "      \"claude\",\n"
      "      \"codex\"\n"
      "    ],\n"
      "    \"host\": {},\n"
      "    \"n\": {\n"
      "      \"a\": \"x\\\"y\",\n"
      "      \"b\": 1.5\n"
      "    },\n"
      "    \"tools\": []\n"
      "  },\n"
      "  \"name\": \"laptop\",\n"
      "  \"runnerId\": \"run_1\",\n"
      "  \"server\": \"https://tarvel.example\"\n"
      "}";
  TempDir home;
  ASSERT_TRUE(tarvel::commands::write_runner_config(config_in(home), r));
  EXPECT_EQ(read_file(home / ".tarvel-runner.json"), expected);
  EXPECT_EQ(mode_of(config_in(home)), 0600u);
}

TEST(RunnerConfigWrite, ReplacesAnOlderFileAtomicallyOwnerOnly) {
  TempDir home;
  // Much longer than the new text, so writing over it in place without truncating would leave a
  // tail of x. The wider mode set next shows that the new file does not inherit the old one's
  // permissions.
  write_file(home / ".tarvel-runner.json", std::string(10'000, 'x'));
  ::chmod(config_in(home).c_str(), 0644);
  ASSERT_TRUE(tarvel::commands::write_runner_config(config_in(home), sample()));
  EXPECT_EQ(mode_of(config_in(home)), 0600u);
  const std::string text = read_file(home / ".tarvel-runner.json");
  EXPECT_EQ(text, tarvel::commands::runner_config_text(sample())) << "nothing of the longer old file is left";
  EXPECT_EQ(count_entries(home.str().c_str()), 1u) << "no temporary file left beside it";
  EXPECT_EQ(read_text(config_in(home)),
            R"({"enrolled":true,"server":"https://tarvel.example","runnerId":"run_1","name":"laptop","capabilities":{}})");
}

TEST(RunnerConfigWrite, ALinkInTheFilesPlaceIsReplacedAndWhatItLedToIsLeftAsItWas) {
  // A link planted where the file goes (or a dot file linked in) must not carry the API key
  // to another file, nor write over one.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // link (in home) -> target, made in order
    std::string target;                                      // the file the link leads to
    bool target_exists;
  } cases[] = {
      {"a relative link", {{".tarvel-runner.json", "dots/bashrc"}}, "dots/bashrc", true},
      {"an absolute link", {{".tarvel-runner.json", "@/dots/bashrc"}}, "dots/bashrc", true},
      {"a link to a link", {{"dots/current", "bashrc"}, {".tarvel-runner.json", "dots/current"}}, "dots/bashrc", true},
      {"a link to a file not made yet", {{".tarvel-runner.json", "dots/runner.json"}}, "dots/runner.json", false},
      {"a link to itself", {{".tarvel-runner.json", ".tarvel-runner.json"}}, ".tarvel-runner.json", false},
  };
  for (const auto& c : cases) {
    TempDir home;
    fs::create_directories(home / "dots");
    if (c.target_exists) {
      write_file(home / c.target, "export PATH=$PATH:~/bin\n");
      ::chmod((home / c.target).c_str(), 0644);
    }
    for (const auto& [link, target] : c.links) {
      // A leading "@" stands for the temporary home, whose name is not known when the table is
      // written: "@/dots/bashrc" becomes the home path followed by "/dots/bashrc". Other targets
      // are used as given and resolve from the folder that holds the link, so "bashrc" in
      // dots/current leads to dots/bashrc.
      const std::string to = target.starts_with("@") ? home.str() + target.substr(1) : target;
      fs::create_symlink(to, home / link);
    }
    StderrCapture log;
    log_for_tests();
    ASSERT_TRUE(tarvel::commands::write_runner_config(config_in(home), sample())) << c.what;
    const auto file = home / ".tarvel-runner.json";
    // This looks at the entry itself. The content check below follows links, so on its own it
    // would also pass if the key had gone into the link's target.
    EXPECT_FALSE(fs::is_symlink(file)) << c.what << ": the key was written through the link";
    EXPECT_EQ(read_file(file), tarvel::commands::runner_config_text(sample())) << c.what;
    EXPECT_EQ(mode_of(file.string()), 0600u) << c.what;
    if (c.target_exists) {
      EXPECT_EQ(read_file(home / c.target), "export PATH=$PATH:~/bin\n") << c.what;
      // Besides the content, the mode must be untouched: setting 0600 through the link would lock
      // down somebody else's file.
      EXPECT_EQ(mode_of((home / c.target).string()), 0644u) << c.what;
    } else if (c.target != ".tarvel-runner.json") {
      // The link to itself is left out because its target is the configuration path, which does
      // exist after the write.
      EXPECT_FALSE(fs::exists(home / c.target)) << c.what << ": the link's target was made";
    }
    EXPECT_TRUE(log.contains(file.string() + " was a symbolic link")) << c.what << log.text();
  }
}

TEST(RunnerConfigWrite, Failures) {
  EXPECT_EQ(tarvel::commands::write_runner_config(std::nullopt, sample()).error(), "no home directory");
  TempDir root;
  // A regular file where a folder is needed makes the write fail for any user, root included,
  // which a folder without write permission would not.
  write_file(root / "file", "x");
  const auto failed = tarvel::commands::write_runner_config((root / "file/.tarvel-runner.json").string(), sample());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("write runner config: ")) << failed.error();
}

TEST_F(EnrollmentCommands, WriteWithoutChatTokenLeavesSettingsUntouched) {
  // The old server and token differ from those in the result, so any write to the settings would
  // show in the comparison.
  seed_settings({{"serverUrl", "https://old.example"}, {"chatToken", "old-token"}, {"theme", "dark"}});
  const std::string before = settings_bytes();
  StderrCapture log;
  log_for_tests();
  // A null chat token counts as none, so the settings are left alone, and the unknown key is
  // dropped without an error.
  Json result = {{"server", "https://tarvel.example"}, {"apiKey", "key-secret-4242"}, {"runnerId", "run_1"},
                 {"name", "laptop"}, {"capabilities", nullptr}, {"chatToken", nullptr}, {"unknown", 1}};
  EXPECT_EQ(call("write_runner_config", {{"result", result}}), Json(nullptr));
  const std::string text = read_file(home / ".tarvel-runner.json");
  EXPECT_NE(text.find("\"capabilities\": {},\n"), std::string::npos) << "null capabilities are written as {}";
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  EXPECT_EQ(settings_bytes(), before);
  EXPECT_EQ(tarvel::settings::load()["chatToken"], "old-token");
  EXPECT_TRUE(log.contains("wrote runner config for run_1")) << log.text();
  EXPECT_FALSE(log.contains("key-secret-4242")) << "the API key was logged";
}

TEST_F(EnrollmentCommands, WriteWithChatTokenUpdatesSettings) {
  seed_settings({{"serverUrl", "https://old.example"}, {"theme", "dark"}});
  StderrCapture log;
  log_for_tests();
  Json result = {{"server", "https://tarvel.example"}, {"apiKey", "key-secret-4242"}, {"runnerId", "run_1"},
                 {"name", "laptop"}, {"chatToken", "chat-secret-77"}};
  EXPECT_EQ(call("write_runner_config", {{"result", result}}), Json(nullptr));
  const Json on_disk = Json::parse(settings_bytes());
  // The server goes into both files, and the settings are merged: serverUrl is replaced, chatToken
  // is added and the unrelated theme stays.
  EXPECT_EQ(on_disk, (Json{{"serverUrl", "https://tarvel.example"}, {"chatToken", "chat-secret-77"}, {"theme", "dark"}}));
  EXPECT_EQ(mode_of(tarvel::settings::path()), 0600u);
  EXPECT_EQ(mode_of(config_in(home)), 0600u);
  EXPECT_FALSE(log.contains("chat-secret-77")) << "the chat token was logged";
  EXPECT_FALSE(log.contains("key-secret-4242")) << "the API key was logged";
}

// The settings file is there but cannot be read when enrollment first needs it: it must not be
// replaced by one holding only the chat token and the server.
TEST_F(EnrollmentCommands, WriteWithChatTokenNeverReplacesASettingsFileThatCannotBeRead) {
  // In a fresh process, so the settings file is read for the first time here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto enroll_as_a_user = [this] {
    const std::string before = R"({"jobHistory":[{"id":"j1"}],"theme":"dark","workDir":"/srv/work"})";
    // Written straight to disk, because seed_settings would open the store in this process before
    // the permissions are taken away.
    write_file(tarvel::settings::path(), before);
    ::chmod(tarvel::settings::path().c_str(), 0);
    const Json result = {{"server", "https://tarvel.example"}, {"apiKey", "k"}, {"runnerId", "run_1"},
                         {"name", "laptop"}, {"chatToken", "chat-secret-77"}};
    shell::CommandResult answer = nullptr;
    {
      OwnerPermissionsOnly as_a_user;
      answer = call("write_runner_config", {{"result", result}});
    }
    const std::string error = answer ? "none" : answer.error();
    // The exit code says only pass or fail, so the error and the settings are printed to show
    // which of the conditions did not hold.
    std::fprintf(stderr, "error: %s\nsettings: %s\n", error.c_str(), settings_bytes().c_str());
    // The configuration file must exist although the command failed: it is written before the
    // settings are touched, so an error from the settings does not mean that nothing was enrolled.
    const bool ok = error == "open store: Permission denied" && settings_bytes() == before &&
                    fs::exists(home / ".tarvel-runner.json");
    // Ends the child at once, without running destructors or returning into the rest of the test.
    // The exit code carries the verdict to the parent.
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(enroll_as_a_user(), ::testing::ExitedWithCode(0), "");
}

TEST_F(EnrollmentCommands, WriteRefusesAnIncompleteResultAndWritesNothing) {
  seed_settings({{"theme", "dark"}});
  const std::string before = settings_bytes();
  // Only the name is missing, and a chat token is present, so accepting the result even in part
  // would change the settings or leave a configuration file.
  const Json without_name = {{"server", "https://s"}, {"apiKey", "k"}, {"runnerId", "r"}, {"chatToken", "t"}};
  const auto refused = call("write_runner_config", {{"result", without_name}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("`result`"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("`write_runner_config`"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("name"), std::string::npos) << refused.error();

  const Json number_server = {{"server", 1}, {"apiKey", "k"}, {"runnerId", "r"}, {"name", "n"}};
  EXPECT_FALSE(call("write_runner_config", {{"result", number_server}}));
  EXPECT_FALSE(call("write_runner_config", {{"result", "text"}})) << "refused by the bridge";
  EXPECT_FALSE(call("write_runner_config")) << "refused by the bridge";
  EXPECT_FALSE(fs::exists(home / ".tarvel-runner.json"));
  EXPECT_EQ(settings_bytes(), before);
}

TEST_F(EnrollmentCommands, RunnerConfigCommandReadsTheHomeFile) {
  EXPECT_EQ(text("runner_config"), kNotEnrolled);
  write_file(home / ".tarvel-runner.json", R"({"apiKey":"k","name":"n","server":"https://s","runnerId":"r"})");
  EXPECT_EQ(text("runner_config"), R"({"enrolled":true,"server":"https://s","runnerId":"r","name":"n"})");
  write_file(home / ".tarvel-runner.json", "{ nope");
  const auto bad = call("runner_config");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with(tarvel::commands::kInvalidConfigLabel)) << bad.error();
  // Without a home folder the two directions differ: reading answers that nothing is enrolled,
  // while writing is an error, since the key would otherwise be lost silently.
  env.erase("HOME");
  EXPECT_EQ(text("runner_config"), kNotEnrolled) << "no home folder at all";
  EXPECT_EQ(call("write_runner_config", {{"result", {{"server", "s"}, {"apiKey", "k"}, {"runnerId", "r"}, {"name", "n"}}}})
                .error(),
            "no home directory");
}

// ---- clearing

TEST_F(EnrollmentCommands, ClearDeletesTheFileSettingsAndUpdateIndication) {
  seed_settings({{"serverUrl", "https://s"}, {"chatToken", "t"}, {"workDir", "/w"}});
  ASSERT_TRUE(tarvel::commands::write_runner_config(config_in(home), sample()));
  tarvel::tray::set_update_state(app, true, "9.9.9");
  // Makes sure the indication was really on; without this, the checks after clearing would also
  // pass if it had never been set.
  ASSERT_TRUE(tarvel::tray::snapshot().update_available);
  StderrCapture log;
  log_for_tests();
  EXPECT_EQ(call("clear_runner_config"), Json(nullptr));
  EXPECT_FALSE(fs::exists(home / ".tarvel-runner.json"));
  EXPECT_TRUE(log.contains("cleared runner config at " + config_in(home))) << log.text();
  // Only the server and the chat token belong to the enrollment; other settings such as workDir
  // survive.
  EXPECT_EQ(Json::parse(settings_bytes()), (Json{{"workDir", "/w"}}));
  EXPECT_FALSE(tarvel::tray::snapshot().update_available);
  EXPECT_EQ(tarvel::tray::snapshot().update_version, std::nullopt);
}

TEST_F(EnrollmentCommands, ClearWithoutAFileStillClearsSettings) {
  seed_settings({{"serverUrl", "https://s"}, {"chatToken", "t"}, {"theme", "light"}});
  StderrCapture log;
  log_for_tests();
  EXPECT_EQ(call("clear_runner_config"), Json(nullptr));
  EXPECT_EQ(Json::parse(settings_bytes()), (Json{{"theme", "light"}}));
  // A missing file is no failure, but the log line is kept for a real deletion.
  EXPECT_FALSE(log.contains("cleared runner config")) << log.text();
}

TEST_F(EnrollmentCommands, ClearThatCannotDeleteLeavesSettings) {
  seed_settings({{"serverUrl", "https://s"}, {"chatToken", "t"}});
  const std::string before = settings_bytes();
  // The folder is not empty, so even a call that removes empty folders could not delete it. The
  // file goes first and the settings after it, so this failure leaves both as they were.
  write_file(home / ".tarvel-runner.json/inside", "x");  // a folder in the file's place
  EXPECT_EQ(call("clear_runner_config").error(), "delete runner config: Is a directory");
  EXPECT_EQ(settings_bytes(), before);
}

TEST_F(EnrollmentCommands, ClearStopsARunningRunnerFirst) {
  use("idle.sh");
  make();
  ASSERT_TRUE(supervisor->start(app));
  ASSERT_TRUE(supervisor->running());
  seed_settings({{"chatToken", "t"}});
  EXPECT_EQ(call("clear_runner_config"), Json(nullptr));
  EXPECT_FALSE(supervisor->running());
  // Were a restart still wanted, the supervisor could bring the runner back after its enrollment
  // is gone.
  EXPECT_FALSE(supervisor->restart_wanted());
  EXPECT_TRUE(app.wait_for_status("exited", 1, 5s));
}
