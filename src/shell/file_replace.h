#pragma once
// Between shell/files.cpp and the platform's file calls (files_posix.cpp, win32/files.cpp): the
// replacement of one file through a temporary file beside it.
#include <expected>
#include <string>
#include <string_view>

#include "shell/files.h"

namespace shell::file_replace {

// Temporary files are "<file>.tmp-XXXXXX", held by their writer while it writes. One that
// nobody holds was left by a writer that died mid-write: it may hold the secrets of the file,
// and each crash would leave another.
inline constexpr std::string_view kTempInfix = ".tmp-";
inline constexpr std::size_t kTempSuffixSize = 6;

// Whether `name` (a file name, no folder) is a temporary file of the file named `file`.
inline bool is_temp_of(std::string_view name, std::string_view file) {
  return name.size() == file.size() + kTempInfix.size() + kTempSuffixSize && name.starts_with(file) &&
         name.substr(file.size()).starts_with(kTempInfix);
}

// Whether `path` itself is a symbolic link (Windows: any reparse point).
bool is_link(const std::string& path);

// Replaces the file at `path` itself (a link there included, never followed) through a held
// temporary file, first removing the abandoned temporary files beside it. `secret`: owner-only
// (Windows: an access list naming only the owner; POSIX: `mode` is 0600 then).
std::expected<void, std::string> replace(const std::string& path, std::string_view contents, FileMode mode,
                                         bool secret);

}  // namespace shell::file_replace
