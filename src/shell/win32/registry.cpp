#include "shell/win32/registry.h"

#include <windows.h>

#include "os/win32/wide.h"

namespace shell::registry {
namespace {

using tarvel::os::win32::narrow;
using tarvel::os::win32::system_error_text;
using tarvel::os::win32::widen;

std::string failure(const char* what, const std::string& key, LSTATUS status) {
  return std::string(what) + " HKEY_CURRENT_USER\\" + key + ": " + system_error_text(static_cast<unsigned long>(status));
}

// The value's type and bytes; none when the key or the value is missing.
std::expected<std::optional<std::pair<DWORD, std::string>>, std::string> read(const std::string& key,
                                                                               const std::string& name) {
  const std::wstring k = widen(key), n = widen(name);
  DWORD type = 0, size = 0;
  LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.c_str(), RRF_RT_ANY, &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return std::nullopt;
  if (status != ERROR_SUCCESS) return std::unexpected(failure("read", key, status));
  std::string bytes(size, '\0');
  status = RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.c_str(), RRF_RT_ANY, &type, bytes.data(), &size);
  if (status != ERROR_SUCCESS) return std::unexpected(failure("read", key, status));
  bytes.resize(size);
  return std::pair{type, std::move(bytes)};
}

}  // namespace

std::expected<void, std::string> set_string(const std::string& key, const std::string& name, const std::string& value) {
  HKEY handle = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE, nullptr, &handle, nullptr);
  if (status != ERROR_SUCCESS) return std::unexpected(failure("create", key, status));
  const std::wstring data = widen(value);
  status = RegSetValueExW(handle, widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(handle);
  if (status != ERROR_SUCCESS) return std::unexpected(failure("write", key, status));
  return {};
}

std::expected<std::optional<std::string>, std::string> get_string(const std::string& key, const std::string& name) {
  auto value = read(key, name);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::nullopt;
  const auto& [type, bytes] = **value;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::unexpected("read HKEY_CURRENT_USER\\" + key + ": not a string");
  std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return narrow(text);
}

std::expected<std::optional<std::string>, std::string> get_bytes(const std::string& key, const std::string& name) {
  auto value = read(key, name);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::nullopt;
  return (*value)->second;
}

std::expected<void, std::string> delete_value(const std::string& key, const std::string& name) {
  const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, widen(key).c_str(), widen(name).c_str());
  if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return {};
  return std::unexpected(failure("delete", key, status));
}

}  // namespace shell::registry
