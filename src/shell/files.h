#pragma once
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// Permission bits as POSIX writes them (0600, 0644). Windows has no such bits: a file written
// there gets the access its folder hands down, and secrets get their own owner-only list.
using FileMode = unsigned;

// Writes `contents` to `path` through a temporary file in the same folder (flushed, then renamed
// over the target), so a reader sees either the old or the new file, never a partial one.
// The folder is created when missing. A symbolic link is kept: the file it leads to is replaced.
// Temporary files a writer killed mid-write left beside the file are removed.
// Errors are the operating system's texts.
std::expected<void, std::string> write_file_atomic(const std::string& path, std::string_view contents,
                                                   FileMode mode = 0600);

// As write_file_atomic, for a file that holds secrets: owner-only, and a symbolic link at `path`
// is replaced by the file rather than followed, so a link planted there cannot send the secrets
// elsewhere or write over the file it leads to. Windows: the same for every reparse point
// (symbolic links, junctions), and the file is created with an access list naming only its owner.
std::expected<void, std::string> write_secret_file(const std::string& path, std::string_view contents);

// The whole file; the operating system's text when it cannot be opened or read.
std::expected<std::string, std::string> read_file(const std::string& path);

// The whole file when it is a regular file of at most `max_bytes`; none when it cannot be opened
// or read, is something else (a FIFO in its place never holds the caller up), or is larger.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t max_bytes);

// Removes the file at `path` (a link itself, not what it leads to): true when one was removed,
// false when there was none; the operating system's text when it cannot be removed.
std::expected<bool, std::string> remove_file(const std::string& path);

// What is at `path`, links followed: `missing` only when nothing is there; `size` is 0 when it
// cannot be told (the reading that follows then says why).
struct FileInfo {
  bool missing = false;
  std::uintmax_t size = 0;
};
FileInfo file_info(const std::string& path);

// Moves the file at `from` to `to` only if nothing is at `to`; what is there is never replaced.
// `error` is the operating system's text for the last step that failed (also when Taken).
struct MoveAside {
  enum class Result { Moved, Taken, Failed } result = Result::Failed;
  std::string error;
};
MoveAside move_without_replacing(const std::string& from, const std::string& to);

// Opens the file at `path` (UTF-8) as std::fopen does with `mode` ("rb", "wb"; "wbx" creates it
// and fails when something is there); null with errno set when it cannot. On Windows the name
// reaches the system as UTF-16 whatever the code page, and "x" is honoured there too.
std::FILE* open_file(const std::string& path, const char* mode);

// A new folder "<prefix>XXXXXX" (six random characters), readable only by its owner where the
// system has permission bits; its path, or the operating system's text.
std::expected<std::string, std::string> create_temp_folder(const std::string& prefix);

}  // namespace shell
