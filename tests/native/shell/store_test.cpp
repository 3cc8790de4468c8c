#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>

#include "os/support.h"
#include "settings.h"
#include "shell/files.h"
#include "shell/store.h"
#include "test_home.h"

namespace fs = std::filesystem;
using shell::Json;
using shell::Store;

namespace {
const fs::path data_home = test_home() / "data";
}  // namespace

TEST(Store, ValuesRoundTripThroughSaveAndReloadAndTheNativeReaderSeesThem) {
  const auto path = tarvel::settings::path();
  EXPECT_EQ(path, (data_home / "com.brindlex.tarvel/tarvel.json").string());
  auto store = Store::open(path);
  EXPECT_EQ(store, Store::open(path));  // one instance per file
  store->set("serverUrl", "https://tarvel.example.com");
  store->set("keepWorkDir", true);
  store->set("jobHistory", Json::array({{{"id", "j1"}}}));
  EXPECT_TRUE(store->has("serverUrl"));
  EXPECT_TRUE(store->erase("keepWorkDir"));
  EXPECT_FALSE(store->erase("keepWorkDir"));
  EXPECT_EQ(store->get("missing"), Json());
  ASSERT_TRUE(store->save());

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto on_disk = Json::parse(shell::read_file(path).value());
  EXPECT_EQ(on_disk["serverUrl"], "https://tarvel.example.com");
  EXPECT_FALSE(on_disk.contains("keepWorkDir"));

  // Another writer of the file is seen after a reload; the native reader shares the instance.
  ASSERT_TRUE(shell::write_file_atomic(path, R"({"workDir":"/srv/work","keepWorkDir":true})"));
  ASSERT_TRUE(store->reload());
  EXPECT_EQ(store->get("workDir"), "/srv/work");
  EXPECT_EQ(tarvel::settings::load()["keepWorkDir"], true);
  ASSERT_TRUE(tarvel::settings::update([](Json& j) { j["chatToken"] = "tok"; }));
  EXPECT_EQ(store->get("chatToken"), "tok");
  EXPECT_EQ(Json::parse(shell::read_file(path).value())["chatToken"], "tok");
}

TEST(Store, ACorruptFileReadsAsEmptyAndIsKeptAside) {
  const auto path = (data_home / "corrupt/tarvel.json").string();
  ASSERT_TRUE(shell::write_file_atomic(path, "{\"serverUrl\": \"https://a.example\", trunc"));
  auto store = Store::open(path);
  EXPECT_EQ(store->snapshot(), Json::object());
  EXPECT_EQ(shell::read_file(path + ".corrupt").value(), "{\"serverUrl\": \"https://a.example\", trunc");
  store->set("theme", "dark");
  ASSERT_TRUE(store->save());
  EXPECT_EQ(Json::parse(shell::read_file(path).value()), (Json{{"theme", "dark"}}));
  EXPECT_TRUE(fs::exists(path + ".corrupt"));

  // Not an object is as unreadable as broken JSON.
  const auto array_path = (data_home / "array/tarvel.json").string();
  ASSERT_TRUE(shell::write_file_atomic(array_path, "[1,2]"));
  EXPECT_EQ(shell::read_store_file(array_path), Json::object());
  EXPECT_EQ(shell::read_store_file((data_home / "none/tarvel.json").string()), Json::object()) << "a missing file";
  EXPECT_TRUE(fs::exists(array_path + ".corrupt"));
}

// Files that are not ours to parse read as empty and are kept aside, each beside the earlier
// ones: nesting deeper than a reader's stack, a size that would hold up the reader.
TEST(Store, FilesTooDeepOrTooLargeAreKeptAsideWithoutReplacingEarlierCopies) {
  const auto path = (data_home / "hostile/tarvel.json").string();
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string large = "{\"jobHistory\":\"" + std::string(20 << 20, 'x') + "\"}";
  const std::string broken = "{\"serverUrl\": trunc";
  const std::string copies[] = {deep, large, broken};
  for (const auto& text : copies) {
    ASSERT_TRUE(shell::write_file_atomic(path, text));
    EXPECT_EQ(shell::read_store_file(path), Json::object()) << text.substr(0, 40);
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_EQ(shell::read_file(path + ".corrupt").value(), deep);
  EXPECT_EQ(shell::read_file(path + ".corrupt.1").value(), large);
  EXPECT_EQ(shell::read_file(path + ".corrupt.2").value(), broken);

  // The store itself starts empty over such a file and saves normally.
  ASSERT_TRUE(shell::write_file_atomic(path, deep));
  auto store = Store::open(path);
  EXPECT_EQ(store->snapshot(), Json::object());
  ASSERT_TRUE(store->update([](Json& j) { j["theme"] = "dark"; }));
  EXPECT_EQ(Json::parse(shell::read_file(path).value()), (Json{{"theme", "dark"}}));
  EXPECT_EQ(shell::read_file(path + ".corrupt.3").value(), deep);
}

TEST(Store, AFileThatCannotBeReadIsNeverWrittenOver) {
  const auto path = (data_home / "unreadable/tarvel.json").string();
  const std::string text = R"({"jobHistory":[{"id":"j1"}],"theme":"dark","workDir":"/srv/work"})";
  ASSERT_TRUE(shell::write_file_atomic(path, text));
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  testsupport::StderrCapture log;
  testsupport::log_for_tests();
  {
    testsupport::OwnerPermissionsOnly as_a_user;
    auto store = Store::open(path);
    EXPECT_EQ(store->snapshot(), Json::object()) << "nothing of it is known";
    EXPECT_TRUE(log.contains(path + " could not be read (Permission denied); it will not be written over"))
        << log.text();

    store->set("theme", "light");
    const auto saved = store->save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), path + " could not be read (Permission denied), so it is not written over");
    EXPECT_FALSE(store->update([](Json& j) { j["chatToken"] = "t"; }));
    EXPECT_EQ(store->reload().error(), "Permission denied");
    EXPECT_EQ(store->readable().error(), "Permission denied");

    // Readable again: the next update reads it first and keeps everything in it.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(store->update([](Json& j) { j["chatToken"] = "t"; }));
  }
  EXPECT_EQ(Json::parse(shell::read_file(path).value()),
            (Json{{"jobHistory", {{{"id", "j1"}}}}, {"theme", "dark"}, {"workDir", "/srv/work"}, {"chatToken", "t"}}));

  // A folder in the file's place cannot be read either; it is not taken for a corrupt file.
  const auto folder = (data_home / "folder/tarvel.json").string();
  fs::create_directories(folder);
  EXPECT_EQ(shell::read_store_file(folder).error(), "Is a directory");
  EXPECT_FALSE(fs::exists(folder + ".corrupt"));
}

// Killing the program in the middle of saves never leaves a truncated or empty file.
TEST(Store, KillDuringSaveNeverLeavesAPartialFile) {
  const auto path = (data_home / "kill/tarvel.json").string();
  Json big = Json::object();
  for (int i = 0; i < 2000; ++i) big["key" + std::to_string(i)] = std::string(100, static_cast<char>('a' + i % 26));
  ASSERT_TRUE(shell::write_file_atomic(path, big.dump(2)));
  std::mt19937 rng(42);
  for (int round = 0; round < 200; ++round) {
    const pid_t child = fork();
    if (child == 0) {
      auto store = Store::open(path);
      for (int n = 0;; ++n) {
        store->set("round", n);
        (void)store->save();
      }
    }
    usleep(std::uniform_int_distribution<int>(200, 5000)(rng));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const auto text = shell::read_file(path);
    ASSERT_TRUE(text) << "round " << round;
    const auto json = Json::parse(*text, nullptr, false);
    ASSERT_TRUE(json.is_object()) << "round " << round << ": " << text->size() << " bytes";
    ASSERT_EQ(json.size(), big.size() + (json.contains("round") ? 1 : 0)) << "round " << round;
  }
  // No temporary files pile up beyond those of killed writers, and none is taken for the store.
  EXPECT_TRUE(Json::parse(shell::read_file(path).value()).contains("key1999"));
}

// A temporary file nobody holds is what a killed writer left, and goes at the next write; one a
// writer holds, and files that only look alike, stay.
TEST(WriteFileAtomic, RemovesAbandonedTemporaryFilesOnly) {
  const fs::path folder = data_home / "temps";
  fs::create_directories(folder);
  const fs::path file = folder / "tarvel.json";
  auto make = [&](const std::string& name) {
    ASSERT_TRUE(shell::write_file_atomic((folder / name).string(), "{}"));
  };
  for (const char* name : {"tarvel.json.tmp-Ab12Cd", "tarvel.json.tmp-held01", "tarvel.json.backup",
                           "tarvel.json.tmp-toolong", "other.json.tmp-Zz9Yy8"}) {
    make(name);
  }
  const int held = ::open((folder / "tarvel.json.tmp-held01").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);  // a writer at work in another process

  ASSERT_TRUE(shell::write_file_atomic(file.string(), R"({"a":1})"));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
  close(held);
  EXPECT_EQ(left, (std::set<std::string>{"tarvel.json", "tarvel.json.tmp-held01", "tarvel.json.backup",
                                         "tarvel.json.tmp-toolong", "other.json.tmp-Zz9Yy8"}));
  EXPECT_EQ(shell::read_file(file.string()).value(), R"({"a":1})");
}

TEST(Store, ASaveReplacesALinkInTheFilesPlaceAndLeavesWhatItLedToAlone) {
  const fs::path folder = test_home() / "store-link";
  fs::create_directories(folder);
  // Another program's settings, which read as a settings file of ours.
  const fs::path victim = folder / "other.json";
  const std::string theirs = "{\"theme\": \"light\"}\n";
  ASSERT_TRUE(shell::write_file_atomic(victim.string(), theirs, 0644));
  const fs::path path = folder / "tarvel.json";
  fs::create_symlink(victim, path);

  auto store = Store::open(path.string());
  store->set("chatToken", "secret-token");
  ASSERT_TRUE(store->save());
  EXPECT_FALSE(fs::is_symlink(path)) << "the settings were written through the link";
  EXPECT_EQ(Json::parse(shell::read_file(path.string()).value())["chatToken"], "secret-token");
  EXPECT_EQ(shell::read_file(victim.string()).value(), theirs);
  struct stat st {};
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the file the link led to had its mode changed";
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Other files written atomically (a linked mimeapps.list) keep their links.
  const fs::path linked = folder / "mimeapps.list";
  fs::create_symlink(victim, linked);
  ASSERT_TRUE(shell::write_file_atomic(linked.string(), "[Default Applications]\n", 0644));
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(shell::read_file(victim.string()).value(), "[Default Applications]\n");
}
