#pragma once

// The command line's --exclude and --exclude-from: patterns gathered in order, each with where
// it came from, so that a bad one and one that matched nothing can be named.

#include "exclude.h"
#include "native_path.h"
#include "walk.h"

#include <memory>
#include <string>
#include <vector>

namespace kestovar::cli {

struct ExcludeArgument {
    bool from_file = false; // --exclude-from=FILE, else --exclude=PATTERN
    NativeString text;
};

struct Excludes {
    std::shared_ptr<const ExcludeSet> set; // null when none was given
    std::vector<std::string> origins;      // by pattern: "--exclude=PATTERN" or "FILE:LINE"
};

// Compiles the arguments in order. Returns a usage error naming the pattern (and the file and
// line it came from) or the file that could not be read; "" when all is well.
std::string build_excludes(const std::vector<ExcludeArgument>& arguments, Excludes& out);

// What each pattern given left out, in order, those that matched nothing too; then, with
// `one_file_system`, the folders on other file systems, as the pattern "--one-file-system".
struct PatternCount {
    std::string pattern; // as given, shown text
    std::uint64_t folders = 0, entries = 0;
};
std::vector<PatternCount> left_out_by_pattern(const Excludes& excludes, bool one_file_system,
                                              const TreeWalk& walk);

// What the status line adds when something was left out ("" when nothing was), e.g.
// " 3 folders and 40 other entries left out (node_modules/: 3, *.tmp: 40)."
std::string left_out_text(const std::vector<PatternCount>& lines);

// One line for each pattern that left nothing out, most often a typo.
std::vector<std::string> unmatched_lines(const Excludes& excludes,
                                         const std::vector<Walker::LeftOut>& counts);

} // namespace kestovar::cli
