// autostart_status and set_autostart on the real XDG autostart entry of a test identity, with
// the entry made unreadable as a key file or replaced by a folder where the query must fail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "commands/autostart_commands.h"
#include "runner/harness.h"

using namespace testsupport;

namespace {

class AutostartCommands : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove_all(entry()); }
  void TearDown() override { fs::remove_all(entry()); }

  shell::CommandResult call(const std::string& name, const Json& args = Json::object()) {
    for (const auto& command : tarvel::autostart_commands()) {
      if (command.name != name) continue;
      if (auto checked = shell::check_args(command, args); !checked) return std::unexpected(checked.error());
      return command.run(app, args);
    }
    return std::unexpected("no command " + name);
  }
  fs::path entry() { return app.autostart().entry_path(); }
  // The entry is there but no key file: the query fails.
  void break_entry() {
    write_file(entry(), "\x01 not a key file [[[\n=");
    ASSERT_FALSE(app.autostart().is_enabled());
  }
  static ino_t inode(const fs::path& p) {
    struct stat info {};
    return ::stat(p.c_str(), &info) == 0 ? info.st_ino : 0;
  }

  FakeApp app;
};

}  // namespace

TEST_F(AutostartCommands, EnableAndDisableTheRealEntry) {
  EXPECT_EQ(call("autostart_status"), Json(false));
  EXPECT_EQ(call("set_autostart", {{"enabled", true}}), Json(true));
  ASSERT_TRUE(fs::exists(entry()));
  EXPECT_EQ(call("autostart_status"), Json(true));
  const std::string validate = "desktop-file-validate '" + entry().string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(validate.c_str()), 0) << read_file(entry());

  EXPECT_EQ(call("set_autostart", {{"enabled", false}}), Json(false));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(call("autostart_status"), Json(false));
  EXPECT_FALSE(call("set_autostart")) << "enabled is required";
  EXPECT_FALSE(call("set_autostart", {{"enabled", "yes"}})) << "enabled must be a boolean";
}

TEST_F(AutostartCommands, AlreadyInTheWantedStateChangesNothing) {
  ASSERT_EQ(call("set_autostart", {{"enabled", true}}), Json(true));
  const auto before = inode(entry());
  const std::string text = read_file(entry());
  EXPECT_EQ(call("set_autostart", {{"enabled", true}}), Json(true));
  EXPECT_EQ(inode(entry()), before) << "the entry was written again";
  EXPECT_EQ(read_file(entry()), text);

  ASSERT_EQ(call("set_autostart", {{"enabled", false}}), Json(false));
  EXPECT_EQ(call("set_autostart", {{"enabled", false}}), Json(false));
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(AutostartCommands, AFailingQuery) {
  break_entry();
  const std::string broken = read_file(entry());
  EXPECT_EQ(call("autostart_status"), Json(false)) << "a failing query counts as false";

  // Disabling: nothing is done; the second query fails too, so the wanted state comes back.
  EXPECT_EQ(call("set_autostart", {{"enabled", false}}), Json(false));
  EXPECT_EQ(read_file(entry()), broken) << "the entry was touched";

  // Enabling: the entry is written; the second query answers.
  EXPECT_EQ(call("set_autostart", {{"enabled", true}}), Json(true));
  EXPECT_EQ(app.autostart().is_enabled(), true);
}

TEST_F(AutostartCommands, AnEnableThatFails) {
  // A folder in the entry's place: the query fails and so does writing the entry.
  fs::create_directories(entry() / "inside");
  const auto failed = call("set_autostart", {{"enabled", true}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("autostart enable: ")) << failed.error();
  EXPECT_GT(failed.error().size(), std::string("autostart enable: ").size());
  EXPECT_TRUE(fs::is_directory(entry() / "inside"));
}
