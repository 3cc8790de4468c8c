// enroll_with_token and refresh_chat_token: the runner program run once as a real child process
// (a scripted stand-in run by /bin/sh, or the simulated runner run by node).
#include <gtest/gtest.h>

#include "commands/chat_token.h"
#include "commands/enroll.h"
#include "commands/enrollment_commands.h"
#include "runner/harness.h"

using namespace testsupport;
using tarvel::commands::chat_token_from_output;
using tarvel::commands::enroll_with_token;
using tarvel::commands::refresh_chat_token;

namespace {

// An application folder holding `script` as runner/client/cli.js and a runtime beside a
// pretend executable; the run's environment names an output folder and the script's answers.
struct OneShot {
  // Declared first because the folders on the next line are initialised from it, in order of
  // declaration. It is also destroyed last, and takes everything below it along.
  TempDir root;
  fs::path app = root / "app", exe = root / "exe", home = root / "home", out = root / "out";
  tarvel::os::Env env;

  explicit OneShot(const std::string& script, const std::string& runtime = "/bin/sh") {
    fs::create_directories(app / "runner/client");
    fs::create_directories(exe);
    fs::create_directories(home);
    fs::create_directories(out);
    // Both entries are links, so fs::remove() in a test takes away the link and leaves the fixture
    // or the system's program in place. A link may also point at nothing, which lets a test name a
    // runtime that does not exist.
    fs::create_symlink(script, app / "runner/client/cli.js");
    fs::create_symlink(runtime, exe / "bun");
    // HOME lies inside the temporary folder, so a test can look there for what a run left behind,
    // and it goes away with the folder.
    env = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"FIXTURE_DIR", out.string()}, {"LANG", "C.UTF-8"}};
  }
  // The first value is the application folder and the third the folder with the runtime. Tests of
  // the simulated runner build their own Places instead, with no first value and the simulator's
  // folder as the second.
  tarvel::git::Places places() const { return {app.string(), "", exe.string()}; }
  std::string script() const { return (app / "runner/client/cli.js").string(); }
  // The arguments the script was given, one per line. A missing file reads as empty text, so a
  // test that nothing ran must ask whether the file exists.
  std::string args() const { return read_file(out / "args"); }
  // Changes only the environment, so it counts for runs started afterwards with this env. All
  // three values are set each time, which leaves nothing of an earlier answer behind.
  void answer(const std::string& out_text, const std::string& err_text, int code) {
    env["FIXTURE_STDOUT"] = out_text;
    env["FIXTURE_STDERR"] = err_text;
    env["FIXTURE_EXIT"] = std::to_string(code);
  }
};

std::string scripted() { return fixture("enroll/scripted.sh"); }

}  // namespace

// ---- enroll_with_token

TEST(EnrollWithToken, ArgumentsInOrderServerTrimmedAndLogged) {
  OneShot run(scripted());
  run.answer("enrolled as run_1\n", "", 0);
  StderrCapture log;
  log_for_tests();
  // The server loses its blanks and both final slashes. Of the pasted install command only
  // enr_tok9 is used; the exact comparison below would fail if --name box were passed on as well.
  ASSERT_TRUE(enroll_with_token(run.places(), run.env, " \t https://tarvel.example// \n",
                                "curl -fsSL x | sh -s -- --token enr_tok9 --name box"));
  EXPECT_EQ(run.args(), "enroll\n--server\nhttps://tarvel.example\n--token\nenr_tok9\n");
  EXPECT_TRUE(log.contains("enrolled via in-app token against https://tarvel.example")) << log.text();
  EXPECT_FALSE(log.contains("enr_tok9")) << "the token was logged";
}

TEST(EnrollWithToken, RefusedBeforeAnythingRuns) {
  OneShot run(scripted());
  // Blanks and slashes alone trim down to nothing, which counts as no server.
  EXPECT_EQ(enroll_with_token(run.places(), run.env, " /// ", "enr_x").error(), "no server URL");
  EXPECT_EQ(enroll_with_token(run.places(), run.env, "https://s", "two words").error(),
            "no enrollment token found — paste the enr_… token or the full install command");
  EXPECT_FALSE(fs::exists(run.out / "args")) << "the runner ran";

  // Server and token are both acceptable here, so the absent script is the one reason left to
  // refuse.
  fs::remove(run.app / "runner/client/cli.js");
  EXPECT_EQ(enroll_with_token(run.places(), run.env, "https://s", "enr_x").error(),
            "bundled runner not found (build artifact missing)");
}

TEST(EnrollWithToken, FailuresGiveTheRunnersText) {
  OneShot run(scripted());
  run.answer("some output\n", "  \n  token expired\n\n", 1);
  // With a non-zero exit code the error is the runner's standard error, trimmed at both ends; its
  // standard output is not mixed in.
  EXPECT_EQ(enroll_with_token(run.places(), run.env, "https://s", "enr_x").error(), "token expired");

  run.answer("", " \n\t", 2);
  // Standard error holding only blanks trims to nothing, so a fixed text takes its place.
  EXPECT_EQ(enroll_with_token(run.places(), run.env, "https://s", "enr_x").error(), "enrollment failed");

  // Ill-formed UTF-8 is replaced, not passed on.
  run.answer("", "bad \\0377 byte\\n", 1);
  // The script turns the escape \0377 into the single byte 0xFF, which can never occur in UTF-8.
  // It comes back as U+FFFD, the three bytes EF BF BD, with the text around it kept.
  EXPECT_EQ(enroll_with_token(run.places(), run.env, "https://s", "enr_x").error(), "bad \xEF\xBF\xBD byte");
}

TEST(EnrollWithToken, ARuntimeThatCannotStart) {
  OneShot run(scripted(), "/nonexistent/runtime");
  // The link has to go first: writing through it would try to create its target in a folder that
  // does not exist, instead of a plain file here.
  fs::remove(run.exe / "bun");
  write_file(run.exe / "bun", "not a program");  // there, but not executable
  fs::permissions(run.exe / "bun", fs::perms::owner_read);
  const auto failed = enroll_with_token(run.places(), run.env, "https://s", "enr_x");
  ASSERT_FALSE(failed);
  // Only the beginning and the end are compared, since the reason in between comes from the failed
  // start.
  EXPECT_TRUE(failed.error().starts_with("failed to run the bundled runner: ")) << failed.error();
  EXPECT_TRUE(failed.error().ends_with(" (is `node` on PATH?)")) << failed.error();
  EXPECT_FALSE(fs::exists(run.out / "args"));
}

TEST(EnrollWithToken, PastedTextNeverReachesAShell) {
  OneShot run(scripted());
  // ${IFS} stands for blanks without being one, so the text stays a single word and passes as one
  // token. A shell expanding it would run touch through $( ) or backquotes, and the quotes at the
  // end are unpaired.
  const std::string token = "enr_$(touch${IFS}pwned);`touch${IFS}pwned2`'\"";
  ASSERT_TRUE(enroll_with_token(run.places(), run.env, "https://s", token));
  EXPECT_EQ(run.args(), "enroll\n--server\nhttps://s\n--token\n" + token + "\n");
  // A relative touch writes to the working folder of whoever runs it, so both the run's home and
  // the test's own folder are checked.
  EXPECT_FALSE(fs::exists(run.home / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST(EnrollWithToken, TheSimulatedRunnerRefusesABadServer) {
  // The simulated runner checks the server itself and explains on its standard error.
  OneShot run(std::string(TEST_FIXTURES_DIR) + "/../../tools/sim/runner/client/cli.js", "/usr/bin/node");
  // Without this link the simulator's folder, given as the second value of Places, is the only
  // place a script can come from.
  fs::remove(run.app / "runner/client/cli.js");
  tarvel::git::Places places{std::nullopt, std::string(TEST_FIXTURES_DIR) + "/../../tools/sim", run.exe.string()};
  // The address in the message has lost its final slash: it was trimmed before the runner received
  // it, while the ftp scheme was left for the runner to refuse.
  EXPECT_EQ(enroll_with_token(places, run.env, "ftp://nowhere/", "enr_x").error(),
            "--server must be an http or https URL (got ftp://nowhere)");
  EXPECT_FALSE(fs::exists(run.home / ".tarvel-runner.json"));
}

// ---- refresh_chat_token

TEST(ChatTokenOutput, Cases) {
  struct Case {
    const char* what;
    std::string out;
    // No value means that no token line was found, which differs from an empty string, a token
    // that was found and is empty.
    std::optional<std::string> token;
  };
  // Together the cases fix the rule: each line is trimmed and parsed as one whole JSON value, and
  // the first that is an object with a string chatToken at its top level wins. Other lines are
  // passed over, so a 42 does not end the search.
  const Case cases[] = {
      {"log lines before the token line", "requesting a token\n[info] ok\n{\"chatToken\":\"ct_1\"}\n", "ct_1"},
      {"the first of two token lines wins", "{\"chatToken\":\"first\"}\n{\"chatToken\":\"second\"}\n", "first"},
      {"a number, then a string", "{\"chatToken\":42}\n{\"chatToken\":\"str\"}\n", "str"},
      {"Windows line ends", "log\r\n{\"chatToken\":\"crlf\"}\r\nmore\r\n", "crlf"},
      {"blanks around the line", "  \t{\"chatToken\":\"blank\"}  \n", "blank"},
      {"an empty token is a token", "{\"chatToken\":\"\"}\n{\"chatToken\":\"later\"}", ""},
      {"no final newline", "{\"chatToken\":\"end\"}", "end"},
      {"an array holding an object is no token line", "[{\"chatToken\":\"x\"}]\n", std::nullopt},
      {"null token", "{\"chatToken\":null}\n", std::nullopt},
      {"a nested token does not count", "{\"data\":{\"chatToken\":\"x\"}}\n", std::nullopt},
      {"nothing", "", std::nullopt},
      {"two JSON values on one line", "{\"chatToken\":\"a\"} {\"chatToken\":\"b\"}\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_token_from_output(c.out), c.token) << c.what;
  // A line of 100,000 open brackets is neither complete JSON nor allowed to exhaust the stack; the
  // search must go on to the line after it.
  EXPECT_EQ(chat_token_from_output(std::string(100'000, '[') + "\n{\"chatToken\":\"after-deep\"}"), "after-deep");
}

TEST(RefreshChatToken, TheTokenFromARealRun) {
  OneShot run(scripted());
  // The number 7 is skipped in favour of the string after it, and a warning on standard error does
  // no harm when the exit code is 0.
  run.answer("requesting a chat token\\n{\"chatToken\":7}\\r\\n{\"chatToken\":\"ct-secret-1\"}\\r\\n", "warn: slow\\n", 0);
  StderrCapture log;
  log_for_tests();
  EXPECT_EQ(refresh_chat_token(run.places(), run.env), "ct-secret-1");
  EXPECT_EQ(run.args(), "chat-token\n");
  EXPECT_TRUE(log.contains("chat token silently refreshed")) << log.text();
  EXPECT_FALSE(log.contains("ct-secret-1")) << "the token was logged";
}

TEST(RefreshChatToken, Failures) {
  OneShot run(scripted());
  // The exit code decides before the output is searched: a token printed by a run that ends with 3
  // is not used. With nothing on standard error the fixed text is given.
  run.answer("{\"chatToken\":\"ignored\"}\\n", "", 3);
  EXPECT_EQ(refresh_chat_token(run.places(), run.env).error(), "chat token refresh failed");
  run.answer("", "\\n  not enrolled  \\r\\n", 1);
  EXPECT_EQ(refresh_chat_token(run.places(), run.env).error(), "not enrolled");
  // The run succeeds and prints valid JSON, but under another key, so the error is about the
  // missing token and not about the run.
  run.answer("no token here\\n{\"token\":\"x\"}\\n", "", 0);
  EXPECT_EQ(refresh_chat_token(run.places(), run.env).error(), "chat-token returned no token");
  fs::remove(run.app / "runner/client/cli.js");
  EXPECT_EQ(refresh_chat_token(run.places(), run.env).error(), "bundled runner not found (build artifact missing)");
}

TEST(RefreshChatToken, TheSimulatedRunnerWhenNotEnrolled) {
  OneShot run(scripted(), "/usr/bin/node");
  // The scripted link in run.app plays no part, as these Places do not name that folder. The home
  // is new and empty, so the simulated runner finds no enrollment there.
  tarvel::git::Places places{std::nullopt, std::string(TEST_FIXTURES_DIR) + "/../../tools/sim", run.exe.string()};
  EXPECT_EQ(refresh_chat_token(places, run.env).error(),
            "not enrolled: run \"cli.js enroll --server URL --token T\" first");
}

// A run that never finishes is ended at the limit, and the error says so rather than passing on
// whatever it wrote.
TEST(RunnerRuns, ARunThatDoesNotFinishInTimeSaysSo) {
  // The limit is told in the largest unit that divides it evenly: 5 minutes, 1 second in the
  // singular, and 1500 milliseconds because that is no whole number of seconds.
  EXPECT_EQ(tarvel::commands::timed_out_text("enrollment", tarvel::commands::kRunnerRunLimit),
            "enrollment did not finish within 5 minutes");
  OneShot run(scripted());
  run.answer("", "waiting for the server\n", 1);
  // Stays set for both runs below. The text and exit code answered above would show up in the
  // error if the time limit were not what ended the run.
  run.env["FIXTURE_HANG"] = "1";
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(enroll_with_token(run.places(), run.env, "https://s", "enr_x", std::chrono::seconds(1)).error(),
            "enrollment did not finish within 1 second");
  EXPECT_EQ(refresh_chat_token(run.places(), run.env, std::chrono::milliseconds(1500)).error(),
            "chat token refresh did not finish within 1500 milliseconds");
  // The two limits add up to 2.5 seconds; the rest is room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

TEST(RefreshChatToken, ThroughTheCommand) {
  OneShot run(scripted());
  run.answer("{\"chatToken\":\"cmd-token\"}\\n", "", 0);
  tarvel::EnrollmentSources sources;
  // Both callbacks refer to run, which therefore has to outlive the commands made from these
  // sources.
  sources.environment = [&] { return run.env; };
  sources.places = [&](const shell::App&) { return run.places(); };
  FakeApp app;
  for (const auto& command : tarvel::enrollment_commands(sources)) {
    if (command.name == "refresh_chat_token") EXPECT_EQ(command.run(app, Json::object()), Json("cmd-token"));
    if (command.name == "enroll_with_token") {
      // check_args() tests the arguments against what the command declares; the command itself is
      // run only further down.
      EXPECT_FALSE(shell::check_args(command, {{"server", "https://s"}})) << "token is required";
      EXPECT_FALSE(shell::check_args(command, {{"server", 1}, {"token", "enr_x"}})) << "server must be a string";
      // Success carries no value, so the page receives null.
      EXPECT_EQ(command.run(app, {{"server", "https://s/"}, {"token", "enr_cmd"}}), Json(nullptr));
      EXPECT_EQ(run.args(), "enroll\n--server\nhttps://s\n--token\nenr_cmd\n");
    }
  }
}
