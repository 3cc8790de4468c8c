// The file calls of shell/files.h on Windows: atomic replacement, the secret file's access list
// and its refusal to write through a link, and the smaller calls the store and the commands use.
// Files and access lists are looked at through the Windows API, not through the code under test.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "common.h"
#include "os/win32/wide.h"
#include "shell/files.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::wstring current_user_sid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  auto buffer = std::make_unique<unsigned char[]>(size);
  GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
  CloseHandle(token);
  wchar_t* text = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text);
  std::wstring sid = text;
  LocalFree(text);
  return sid;
}

struct Dacl {
  bool is_protected = false;
  std::vector<std::pair<BYTE, std::wstring>> aces;  // type, SID
};

Dacl dacl_of(const fs::path& file) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  Dacl out;
  if (GetNamedSecurityInfoW(file.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                            nullptr, &descriptor) != ERROR_SUCCESS) {
    ADD_FAILURE() << "cannot read the access list of " << file;
    return out;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    wchar_t* sid = nullptr;
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &sid);
    }
    out.aces.emplace_back(header->AceType, sid ? sid : L"?");
    if (sid) LocalFree(sid);
  }
  LocalFree(descriptor);
  return out;
}

TEST(WindowsAtomicWrite, CreatesTheFolderReplacesTheFileAndLeavesNothingBeside) {
  TempDir dir;
  const fs::path file = dir / "a/b/settings.json";
  ASSERT_TRUE(shell::write_file_atomic(file.string(), "first")) << "the folders are made";
  EXPECT_EQ(read_file(file), "first");
  const auto written = shell::write_file_atomic(file.string(), "second, longer than the first");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_file(file), "second, longer than the first");
  ASSERT_TRUE(shell::write_file_atomic(file.string(), ""));
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(names_in(file.parent_path()), std::set<std::string>{"settings.json"}) << "a temporary file was left";
}

TEST(WindowsAtomicWrite, ReadersSeeTheOldOrTheNewFileNeverAPartOne) {
  TempDir dir;
  const fs::path file = dir / "store.json";
  const std::string a(256 * 1024, 'a');
  const std::string b(512 * 1024, 'b');
  ASSERT_TRUE(shell::write_file_atomic(file.string(), a));
  std::atomic<bool> done{false};
  std::atomic<int> writes_started{0};
  std::atomic<int> reads{0};
  std::string seen_wrong;
  // One read during each write, at whatever point of it the reader gets there; a reader in a
  // tight loop would hold the file open all the time, which no real reader does.
  std::thread reader([&] {
    for (int last = 0; !done;) {
      if (writes_started == last) {
        std::this_thread::yield();
        continue;
      }
      last = writes_started;
      const auto text = shell::read_file(file.string());
      if (!text) continue;
      if (*text != a && *text != b) {
        seen_wrong = text->substr(0, 40) + "… (" + std::to_string(text->size()) + " bytes)";
        return;
      }
      ++reads;
    }
  });
  std::string write_error;
  for (int i = 0; i < 40 && seen_wrong.empty() && write_error.empty(); ++i) {
    ++writes_started;
    const auto written = shell::write_file_atomic(file.string(), i % 2 ? a : b);
    if (!written) write_error = written.error();
  }
  done = true;
  reader.join();
  EXPECT_EQ(write_error, "") << "a reader's brief hold on the file made the write fail";
  EXPECT_EQ(seen_wrong, "") << "a reader saw a file that was neither the old nor the new one";
  EXPECT_GT(reads.load(), 0);
}

TEST(WindowsAtomicWrite, AbandonedTemporaryFilesGoAndHeldOnesStay) {
  TempDir dir;
  const fs::path file = dir / "tarvel.json";
  const fs::path abandoned = dir / "tarvel.json.tmp-k3j9zq";
  const fs::path held = dir / "tarvel.json.tmp-w81mab";
  // Not temporary files of this file: other names, other lengths.
  const fs::path others[] = {dir / "tarvel.json.tmp-toolong1", dir / "other.json.tmp-abcdef", dir / "tarvel.json.tmp"};
  write_file(abandoned, "{\"chatToken\":\"left by a writer that died\"}");
  write_file(held, "being written");
  for (const auto& other : others) write_file(other, "keep");
  // A writer that is still writing holds its file without sharing it for deletion.
  HANDLE writer = CreateFileW(held.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);

  ASSERT_TRUE(shell::write_file_atomic(file.string(), "{}"));
  EXPECT_FALSE(fs::exists(abandoned)) << "an abandoned temporary file was kept";
  EXPECT_TRUE(fs::exists(held)) << "the file of a writer still at work was removed";
  for (const auto& other : others) EXPECT_EQ(read_file(other), "keep") << other;
  CloseHandle(writer);
  EXPECT_EQ(read_file(file), "{}");
}

TEST(WindowsAtomicWrite, AFolderInTheFilesPlaceFailsWithTheSystemsText) {
  TempDir dir;
  fs::create_directories(dir / "taken/inside");
  const auto written = shell::write_file_atomic((dir / "taken").string(), "x");
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().empty());
  EXPECT_TRUE(fs::is_directory(dir / "taken/inside")) << "the folder was touched";
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"taken"}) << "the temporary file was left";
}

TEST(WindowsSecretFile, IsWrittenWithAnAccessListForItsOwnerAlone) {
  TempDir dir;
  const fs::path file = dir / "home/.tarvel-runner.json";
  const auto written = shell::write_secret_file(file.string(), R"({"apiKey":"k"})");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_file(file), R"({"apiKey":"k"})");
  // Replaced again: the new file gets its own list, not the old one's.
  ASSERT_TRUE(shell::write_secret_file(file.string(), R"({"apiKey":"k2"})"));
  EXPECT_EQ(read_file(file), R"({"apiKey":"k2"})");

  const Dacl dacl = dacl_of(file);
  const std::wstring user = current_user_sid();
  ASSERT_FALSE(dacl.aces.empty()) << "no access list: everyone may read the secrets";
  bool owner_granted = false;
  for (const auto& [type, sid] : dacl.aces) {
    EXPECT_EQ(type, ACCESS_ALLOWED_ACE_TYPE);
    owner_granted = owner_granted || sid == user;
    // Wine adds full access for SYSTEM when it reads the list back; Windows keeps the one entry.
    const bool allowed = sid == user || (under_wine() && sid == L"S-1-5-18");
    EXPECT_TRUE(allowed) << "access granted to " << tarvel::os::win32::narrow(sid);
  }
  EXPECT_TRUE(owner_granted);
  if (under_wine()) GTEST_SKIP() << "Wine reads access lists back without the protected flag";
  EXPECT_TRUE(dacl.is_protected) << "the folder's inherited entries would apply";
  EXPECT_EQ(dacl.aces.size(), 1u);
}

// A link made at `path` to `target`; false where this user may make none, or where the system
// says it made one and did not (Wine 8 answers TRUE and makes nothing).
bool make_link(const fs::path& path, const fs::path& target) {
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE, developer mode
  if (!CreateSymbolicLinkW(path.wstring().c_str(), target.wstring().c_str(), kUnprivileged) &&
      !CreateSymbolicLinkW(path.wstring().c_str(), target.wstring().c_str(), 0)) {
    return false;
  }
  return GetFileAttributesW(path.wstring().c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(WindowsSecretFile, ALinkAtThePathIsReplacedNotWrittenThrough) {
  TempDir dir;
  const fs::path victim = dir / "victim.txt";
  const fs::path path = dir / ".tarvel-runner.json";
  write_file(victim, "theirs");
  if (!make_link(path, victim)) GTEST_SKIP() << "no symbolic link can be made here (Wine makes none)";
  ASSERT_TRUE(GetFileAttributesW(path.wstring().c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);

  testing::internal::CaptureStderr();
  shell::log::init("shell::files=warn", nullptr, nullptr);
  const auto written = shell::write_secret_file(path.string(), "secret");
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_file(victim), "theirs") << "the secrets were written through the link";
  EXPECT_EQ(read_file(path), "secret");
  EXPECT_FALSE(GetFileAttributesW(path.wstring().c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) << "the link is still there";
  EXPECT_NE(logged.find("was a symbolic link: it is replaced by the file itself"), std::string::npos) << logged;
}

TEST(WindowsFiles, ReadingARegularFileWithinABound) {
  TempDir dir;
  write_file(dir / "small.json", "{\"apiKey\":\"k\"}");
  write_file(dir / "large.json", std::string(2000, 'x'));
  fs::create_directories(dir / "folder.json");
  struct Case {
    const char* name;
    std::optional<std::string> expected;
  } cases[] = {
      {"small.json", std::string("{\"apiKey\":\"k\"}")},
      {"large.json", std::nullopt},   // larger than the bound
      {"folder.json", std::nullopt},  // no regular file
      {"missing.json", std::nullopt},
      {"missing/folder.json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::read_regular_file((dir / c.name).string(), 1000), c.expected) << c.name;
  EXPECT_EQ(shell::read_regular_file((dir / "large.json").string(), 2000), std::string(2000, 'x')) << "at the bound";
}

TEST(WindowsFiles, ReadFileSaysWhyItCannot) {
  TempDir dir;
  write_file(dir / "a.txt", std::string("text\r\nwith\0bytes", 15));
  EXPECT_EQ(shell::read_file((dir / "a.txt").string()).value(), read_file(dir / "a.txt"));
  const auto missing = shell::read_file((dir / "none.txt").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), tarvel::os::win32::system_error_text(ERROR_FILE_NOT_FOUND));
}

TEST(WindowsFiles, RemovingAFileSaysWhetherOneWasThere) {
  TempDir dir;
  write_file(dir / "config.json", "{}");
  EXPECT_EQ(shell::remove_file((dir / "config.json").string()), true);
  EXPECT_FALSE(fs::exists(dir / "config.json"));
  EXPECT_EQ(shell::remove_file((dir / "config.json").string()), false);
  EXPECT_EQ(shell::remove_file((dir / "no/such/folder/config.json").string()), false);
  fs::create_directories(dir / "folder");
  EXPECT_FALSE(shell::remove_file((dir / "folder").string())) << "a folder is no file to remove";
}

TEST(WindowsFiles, InfoAndMovingAsideWithoutReplacing) {
  TempDir dir;
  write_file(dir / "store.json", "broken");
  write_file(dir / "store.json.corrupt", "an earlier copy");
  EXPECT_TRUE(shell::file_info((dir / "none.json").string()).missing);
  const auto info = shell::file_info((dir / "store.json").string());
  EXPECT_FALSE(info.missing);
  EXPECT_EQ(info.size, 6u);

  const auto taken = shell::move_without_replacing((dir / "store.json").string(), (dir / "store.json.corrupt").string());
  EXPECT_EQ(taken.result, shell::MoveAside::Result::Taken);
  EXPECT_EQ(read_file(dir / "store.json.corrupt"), "an earlier copy");
  const auto moved =
      shell::move_without_replacing((dir / "store.json").string(), (dir / "store.json.corrupt.1").string());
  EXPECT_EQ(moved.result, shell::MoveAside::Result::Moved) << moved.error;
  EXPECT_EQ(read_file(dir / "store.json.corrupt.1"), "broken");
  EXPECT_FALSE(fs::exists(dir / "store.json"));
}

TEST(WindowsFiles, TemporaryFoldersAreNewEachTime) {
  TempDir dir;
  const std::string prefix = (dir / ".update-").string();
  const auto one = shell::create_temp_folder(prefix);
  const auto two = shell::create_temp_folder(prefix);
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);
  for (const auto& folder : {*one, *two}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
    EXPECT_EQ(folder.size(), prefix.size() + 6) << folder;
    EXPECT_TRUE(folder.starts_with(prefix)) << folder;
  }
  const auto nowhere = shell::create_temp_folder((dir / "missing/.update-").string());
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), tarvel::os::win32::system_error_text(ERROR_PATH_NOT_FOUND));
}

}  // namespace
