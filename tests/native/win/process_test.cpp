// The Windows process layer against real child processes (the stand-in runner) and real pipes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "os/line_reader.h"
#include "os/process.h"
#include "os/process_tree.h"
#include "os/win32/wide.h"
#include "win/support.h"

namespace os = tarvel::os;
using nlohmann::json;
using testsupport::TempDir;

namespace {

// The environment of a child of these tests: what Windows itself needs, and nothing of the
// variables the tests look for.
os::Env base_env() {
  os::Env env = os::current_env();
  for (const char* name : {"HOME", "USERPROFILE", "TARVEL_JSON_EVENTS", "TARVEL_WORK_DIR", "TARVEL_KEEP_WORKDIR"}) {
    env.erase(name);
  }
  return env;
}

os::Command stand_in(std::vector<std::string> args) {
  os::Command command;
  command.program = testsupport::stand_in_runner().string();
  command.args = std::move(args);
  command.env = base_env();
  command.in = command.out = command.err = os::Stdio::Pipe;
  return command;
}

std::string next_line(os::LineReader& reader) {
  const auto line = reader.next();
  return line ? std::string(line->text) : std::string("<end of output>");
}

}  // namespace

TEST(WindowsProcess, ThreePipesEnvironmentFolderAndArguments) {
  TempDir folder;
  // The program's own variable must not reach a child given an explicit environment.
  SetEnvironmentVariableW(L"TARVEL_WORK_DIR", L"C:\\not\\passed");
  const std::vector<std::string> args = {
      "C:\\Program Files\\Tarvel\\runner\\client\\cli.js", "start", "", "say \"hi\"", "trailing\\", "a\\\\\"b", "ü"};
  auto command = stand_in(args);
  command.set_env("TARVEL_JSON_EVENTS", "1");
  command.set_env("FIXTURE_MARK", "x;y \"z\"");
  command.cwd = folder.str();
  auto spawned = os::spawn(command);
  SetEnvironmentVariableW(L"TARVEL_WORK_DIR", nullptr);
  ASSERT_TRUE(spawned) << spawned.error();
  EXPECT_TRUE(os::is_spawned_child(spawned->child.pid()));
  EXPECT_EQ(spawned->program_pid, spawned->child.pid());

  os::LineReader out(spawned->out.get());
  const auto hello = json::parse(next_line(out));
  EXPECT_EQ(hello["pid"], spawned->child.pid());
  EXPECT_EQ(std::filesystem::path(hello["cwd"].get<std::string>()), folder.path());
  EXPECT_EQ(hello["args"], json(args));  // every argument comes back as it was given
  EXPECT_EQ(hello["env"]["TARVEL_JSON_EVENTS"], "1");
  EXPECT_EQ(hello["env"]["FIXTURE_MARK"], "x;y \"z\"");
  EXPECT_FALSE(hello["env"].contains("TARVEL_WORK_DIR"));
  EXPECT_EQ(next_line(out), "plain words, not JSON");
  os::LineReader err(spawned->err.get());
  EXPECT_EQ(next_line(err), "a line on standard error");

  ASSERT_TRUE(os::write_all(spawned->in.get(), "first\r\nsecond\n", std::chrono::seconds(5)));
  EXPECT_EQ(json::parse(next_line(out))["line"], "first");
  EXPECT_EQ(json::parse(next_line(out))["line"], "second");
  spawned->in.reset();  // end of input: the runner's cue to leave
  EXPECT_FALSE(out.next());
  const auto state = spawned->child.wait();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->exited);
  EXPECT_EQ(state->code, 0);
  EXPECT_TRUE(spawned->child.reaped());
}

TEST(WindowsProcess, ExitCodeAndBrokenPipe) {
  auto spawned = os::spawn(stand_in({"script", "start"}));
  ASSERT_TRUE(spawned) << spawned.error();
  ASSERT_TRUE(os::write_all(spawned->in.get(), "crash\n", std::chrono::seconds(5)));
  const auto state = spawned->child.wait();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->code, 3);
  // Wine may close the child's end a moment after its exit is seen.
  std::string error;
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        const auto written = os::write_all(spawned->in.get(), "anyone there?\n", std::chrono::seconds(5));
        if (!written) error = written.error();
        return !written;
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(error, "Broken pipe");
}

TEST(WindowsProcess, WritingToAChildThatReadsNothingGivesUpAtTheLimit) {
  auto spawned = os::spawn(stand_in({"sleep"}));  // never reads its input
  ASSERT_TRUE(spawned) << spawned.error();
  const std::string big(4u << 20, 'x');
  size_t written = 0;
  const auto started = std::chrono::steady_clock::now();
  const auto result = os::write_all(spawned->in.get(), big, std::chrono::milliseconds(300), &written);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "timed out");
  EXPECT_LT(written, big.size());
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(WindowsProcess, BareNameFoundOnTheChildsPathWithExe) {
  TempDir folder;
  std::filesystem::copy_file(testsupport::stand_in_runner(), folder / "bun.exe");
  const struct {
    std::string path;
    bool found;
  } cases[] = {
      {"C:\\nowhere;\"" + folder.str() + "\"", true},
      {"C:\\nowhere", false},
  };
  for (const auto& c : cases) {
    os::Command command;
    command.program = "bun";
    command.args = {"sleep"};
    command.env = base_env();
    command.env["PATH"] = c.path;
    command.in = command.out = command.err = os::Stdio::Null;
    auto spawned = os::spawn(command);
    EXPECT_EQ(spawned.has_value(), c.found) << c.path;
    if (spawned) {
      spawned->child.kill();
      EXPECT_TRUE(spawned->child.wait());
    } else {
      EXPECT_EQ(spawned.error(), tarvel::os::win32::system_error_text(ERROR_FILE_NOT_FOUND));
    }
  }
}

TEST(WindowsProcess, TreeKillEndsAGrandchildWhoseParentIsGone) {
  auto spawned = os::spawn(stand_in({"script", "start"}));
  ASSERT_TRUE(spawned) << spawned.error();
  os::LineReader out(spawned->out.get());
  next_line(out);  // hello
  next_line(out);  // plain words
  ASSERT_TRUE(os::write_all(spawned->in.get(), "spawn\n", std::chrono::seconds(5)));
  const auto report = json::parse(next_line(out));
  ASSERT_EQ(report["type"], "grandchild");
  const auto grandchild = report["pid"].get<unsigned long>();
  ASSERT_NE(grandchild, 0u);
  EXPECT_FALSE(testsupport::process_ends(grandchild, std::chrono::milliseconds(200))) << "it sleeps a minute";

  os::ProcessTree tree;
  const auto started = std::chrono::steady_clock::now();
  tree.kill(spawned->child.pid());
  // Asserted, so that a failure ends the test before it waits on a process that still runs.
  ASSERT_TRUE(testsupport::process_ends(grandchild, std::chrono::seconds(5)));
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        const auto state = spawned->child.try_wait();
        return state && state->exited;
      },
      std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  // Nothing holds the output pipe open any more.
  while (out.next()) {
  }
}

TEST(WindowsProcess, CapturedRunTimesOutAndEndsItsTree) {
  auto command = stand_in({"sleep"});
  const auto started = std::chrono::steady_clock::now();
  const auto output = os::run_captured(command, std::chrono::milliseconds(300));
  ASSERT_TRUE(output) << output.error();
  EXPECT_TRUE(output->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(WindowsProcess, CapturedRunKeepsBothOutputs) {
  const auto output = os::run_captured(stand_in({"script", "start"}), std::chrono::seconds(20));
  ASSERT_TRUE(output) << output.error();
  EXPECT_FALSE(output->timed_out);
  EXPECT_EQ(output->code, 0);  // its input is the null device: it ends at once
  EXPECT_NE(output->out.find("plain words, not JSON\n"), std::string::npos) << output->out;
  EXPECT_EQ(output->err, "a line on standard error\n");
}

TEST(WindowsEnvironment, NamesTakeOneSpellingAndTheFolderIsRead) {
  // Windows keeps "Path" and the like in any case; the program looks them up as PATH.
  ASSERT_TRUE(SetEnvironmentVariableW(L"Tarvel_Mixed_Case", L"C:\\a;C:\\b"));
  const auto env = os::current_env();
  SetEnvironmentVariableW(L"Tarvel_Mixed_Case", nullptr);
  EXPECT_EQ(os::env_get(env, "TARVEL_MIXED_CASE"), "C:\\a;C:\\b");
  EXPECT_FALSE(os::env_get(env, "Tarvel_Mixed_Case"));
  for (const auto& [name, value] : env) EXPECT_FALSE(name.empty() || name.front() == '=') << name;

  TempDir folder;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  EXPECT_EQ(std::filesystem::path(os::current_folder()), folder.path());
  std::filesystem::current_path(previous);
}
