#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace shell {

// Writes `contents` to `path` through a temporary file in the same folder (flushed, then renamed
// over the target), so a reader sees either the old or the new file, never a partial one.
// The folder is created when missing. A symbolic link is kept: the file it leads to is replaced.
// Temporary files a writer killed mid-write left beside the file are removed.
// Errors are the operating system's texts.
std::expected<void, std::string> write_file_atomic(const std::string& path, std::string_view contents,
                                                   mode_t mode = 0600);

// As write_file_atomic, for a file that holds secrets: owner-only, and a symbolic link at `path`
// is replaced by the file rather than followed, so a link planted there cannot send the secrets
// elsewhere or write over the file it leads to.
std::expected<void, std::string> write_secret_file(const std::string& path, std::string_view contents);

// The whole file; the operating system's text when it cannot be opened or read.
std::expected<std::string, std::string> read_file(const std::string& path);

}  // namespace shell
