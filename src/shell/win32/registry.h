#pragma once
// The few registry operations the shell needs, on the current user's hive (HKEY_CURRENT_USER),
// with UTF-8 texts and the system's error texts.
#include <expected>
#include <optional>
#include <string>

namespace shell::registry {

// Writes the string value `name` ("" for the key's default value) of `key`, creating the key.
std::expected<void, std::string> set_string(const std::string& key, const std::string& name, const std::string& value);
// The string value, or none when the key or the value is missing.
std::expected<std::optional<std::string>, std::string> get_string(const std::string& key, const std::string& name);
// The raw bytes of a value, or none when it is missing.
std::expected<std::optional<std::string>, std::string> get_bytes(const std::string& key, const std::string& name);
// Removes a value; a missing key or value is not an error.
std::expected<void, std::string> delete_value(const std::string& key, const std::string& name);

}  // namespace shell::registry
