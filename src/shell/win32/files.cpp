// The file calls of shell/files.h on Windows. A replacement goes through a temporary file in the
// same folder, flushed, then moved over the target (MoveFileExW with MOVEFILE_REPLACE_EXISTING
// and MOVEFILE_WRITE_THROUGH), which keeps the temporary file's own access list. A writer holds
// its temporary file open without sharing it for deletion, so a sweep can remove only the ones
// nobody holds any more.
#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "os/win32/wide.h"
#include "shell/file_replace.h"
#include "shell/files.h"

namespace shell {
namespace {

using tarvel::os::win32::last_error_text;
using tarvel::os::win32::narrow;
using tarvel::os::win32::system_error_text;
using tarvel::os::win32::widen;

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  explicit operator bool() const { return h != INVALID_HANDLE_VALUE; }
};

bool is_missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// `count` characters of [0-9a-z] from the system's random source.
std::wstring random_suffix(std::size_t count) {
  static constexpr wchar_t kAlphabet[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
  std::wstring out(count, L'0');
  unsigned char bytes[16] = {};
  BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  for (std::size_t i = 0; i < count; ++i) out[i] = kAlphabet[bytes[i % sizeof bytes] % 36];
  return out;
}

// The access list "protected, full access for the owner alone", for the user this process runs
// as (the string form of its SID from the process token).
std::expected<std::wstring, std::string> owner_only_sddl() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::unexpected(last_error_text());
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  auto buffer = std::make_unique<unsigned char[]>(size ? size : 1);
  const BOOL got = GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
  const DWORD error = GetLastError();
  CloseHandle(token);
  if (!got) return std::unexpected(system_error_text(error));
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid)) {
    return std::unexpected(last_error_text());
  }
  std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  return sddl;
}

struct SecurityAttributes {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  ~SecurityAttributes() {
    if (sa.lpSecurityDescriptor) LocalFree(sa.lpSecurityDescriptor);
  }
};

std::expected<void, std::string> make_owner_only(SecurityAttributes& attributes) {
  const auto sddl = owner_only_sddl();
  if (!sddl) return std::unexpected(sddl.error());
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1,
                                                            &attributes.sa.lpSecurityDescriptor, nullptr)) {
    return std::unexpected(last_error_text());
  }
  return {};
}

// Temporary files beside `target` that no writer holds any more. A held one is open without
// delete sharing, so its deletion fails and it stays; a reparse point in such a name is removed
// as itself, never followed.
void remove_abandoned_temps(const std::filesystem::path& target) {
  const std::string file = narrow(target.filename().wstring());
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : L".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!file_replace::is_temp_of(narrow(entry.path().filename().wstring()), file)) continue;
    const std::wstring name = entry.path().wstring();
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    DeleteFileW(name.c_str());
  }
}

std::expected<void, std::string> write_all(HANDLE file, std::string_view contents) {
  while (!contents.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(contents.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, contents.data(), chunk, &written, nullptr)) return std::unexpected(last_error_text());
    contents.remove_prefix(written);
  }
  return {};
}

// Moves `from` over `to`. Windows refuses to replace a file that someone has open (a reader of
// the old file, a virus scanner looking at it), and such a hold is brief: the move is tried again
// for a while before the refusal counts. False with the last error set when it does not go.
bool move_over(const std::wstring& from, const std::wstring& to) {
  constexpr auto kPatience = std::chrono::seconds(2);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD error = GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
        std::chrono::steady_clock::now() >= deadline) {
      SetLastError(error);
      return false;
    }
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace

namespace file_replace {

bool is_link(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::expected<void, std::string> replace(const std::string& path, std::string_view contents, FileMode, bool secret) {
  const std::filesystem::path target = std::filesystem::path(widen(path));
  std::error_code ec;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  remove_abandoned_temps(target);

  SecurityAttributes security;
  if (secret) {
    if (auto made = make_owner_only(security); !made) return std::unexpected(made.error());
  }
  const std::wstring wide_path = target.wstring();
  std::wstring temp;
  Handle file;
  for (int attempt = 0; attempt < 8 && !file; ++attempt) {
    temp = wide_path + widen(kTempInfix) + random_suffix(kTempSuffixSize);
    // CREATE_NEW never opens what is there, a planted link included.
    file.h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, secret ? &security.sa : nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!file && GetLastError() != ERROR_FILE_EXISTS) return std::unexpected(last_error_text());
  }
  if (!file) return std::unexpected(system_error_text(ERROR_FILE_EXISTS));
  auto fail = [&](std::string error) -> std::expected<void, std::string> {
    CloseHandle(file.h);
    file.h = INVALID_HANDLE_VALUE;
    DeleteFileW(temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all(file.h, contents); !written) return fail(written.error());
  if (!FlushFileBuffers(file.h)) return fail(last_error_text());
  CloseHandle(file.h);
  file.h = INVALID_HANDLE_VALUE;
  // The move replaces the name itself: a link at `path` is replaced, not written through.
  if (!move_over(temp, wide_path)) {
    const std::string error = last_error_text();
    DeleteFileW(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}

}  // namespace file_replace

std::expected<std::string, std::string> read_file(const std::string& path) {
  Handle file;
  file.h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!file) return std::unexpected(last_error_text());
  std::string text;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.h, buffer, sizeof buffer, &n, nullptr)) return std::unexpected(last_error_text());
    if (n == 0) break;
    text.append(buffer, n);
  }
  return text;
}

std::optional<std::string> read_regular_file(const std::string& path, std::size_t max_bytes) {
  Handle file;
  file.h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!file) return std::nullopt;
  // A file on a disk, not a pipe or a device in the file's place.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file.h) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.h, buffer, sizeof buffer, &n, nullptr)) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, n);
    if (text.size() > max_bytes) return std::nullopt;
  }
  return text;
}

std::expected<bool, std::string> remove_file(const std::string& path) {
  if (DeleteFileW(widen(path).c_str())) return true;
  const DWORD error = GetLastError();
  if (is_missing(error)) return false;
  return std::unexpected(system_error_text(error));
}

FileInfo file_info(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return FileInfo{is_missing(GetLastError()), 0};
  }
  return FileInfo{false, (std::uintmax_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow};
}

MoveAside move_without_replacing(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails rather than replace what is at `to`.
  if (MoveFileExW(widen(from).c_str(), widen(to).c_str(), 0)) return {MoveAside::Result::Moved, {}};
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    return {MoveAside::Result::Taken, system_error_text(error)};
  }
  return {MoveAside::Result::Failed, system_error_text(error)};
}

std::FILE* open_file(const std::string& path, const char* mode) {
  std::wstring wide_mode = widen(mode);
  const auto exclusive = wide_mode.find(L'x');
  if (exclusive == std::wstring::npos) return _wfopen(widen(path).c_str(), wide_mode.c_str());
  // msvcrt's fopen knows no "x": the file is created, failing when one is there, and then opened.
  wide_mode.erase(exclusive, 1);
  const int binary = wide_mode.find(L'b') != std::wstring::npos ? _O_BINARY : _O_TEXT;
  const int read_too = wide_mode.find(L'+') != std::wstring::npos ? _O_RDWR : _O_WRONLY;
  const int fd = _wopen(widen(path).c_str(), read_too | _O_CREAT | _O_EXCL | binary, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* file = _wfdopen(fd, wide_mode.c_str());
  if (!file) _close(fd);
  return file;
}

std::expected<std::string, std::string> create_temp_folder(const std::string& prefix) {
  const std::wstring wide = widen(prefix);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::wstring folder = wide + random_suffix(6);
    if (CreateDirectoryW(folder.c_str(), nullptr)) return narrow(folder);
    if (GetLastError() != ERROR_ALREADY_EXISTS) return std::unexpected(last_error_text());
  }
  return std::unexpected(system_error_text(ERROR_ALREADY_EXISTS));
}

}  // namespace shell
