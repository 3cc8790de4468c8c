#pragma once
// The rules of a `PATH`-style folder list, for both families of systems, as plain functions so
// that each rule set can be tested anywhere.
//
// POSIX: entries are separated by ":"; an entry holding ":" cannot be written.
// Windows: entries are separated by ";"; a double-quoted section may hold ";" and the quotes are
// not part of the entry; an entry holding ";" is written quoted; one holding a double quote
// cannot be written.
//
// Empty entries are dropped when splitting and never written when joining: on POSIX an empty
// entry means "the current folder", which must never slip into a child's search path.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::os {

enum class PathRules { Posix, Windows };

#ifdef _WIN32
inline constexpr PathRules kNativePathRules = PathRules::Windows;
#else
inline constexpr PathRules kNativePathRules = PathRules::Posix;
#endif

std::vector<std::string> split_path_list(std::string_view text, PathRules rules = kNativePathRules);

// Fails with a text naming the offending entry when an entry cannot be written.
std::expected<std::string, std::string> join_path_list(const std::vector<std::string>& entries,
                                                       PathRules rules = kNativePathRules);

// `base` followed by `relative`, with one separator between them ("/" on POSIX, "\" on Windows,
// unless `base` already ends with one). `relative` is kept as written.
std::string join_folder(std::string_view base, std::string_view relative, PathRules rules = kNativePathRules);

}  // namespace tarvel::os
