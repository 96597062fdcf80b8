#pragma once

// Patterns of what a walk leaves out, read as .gitignore reads its lines.
//
// - A pattern with no '/' but a trailing one matches an entry's name at any depth; one with a
//   '/' elsewhere (a leading one included) matches the entry's path relative to the folder
//   operand. A trailing '/' makes a pattern match folders only.
// - '*' matches any run of characters but a separator, '?' one such character, "[...]" one
//   of a set (ranges "a-z", negated by a leading '!' or '^'). "**/" at the start or "/**/"
//   within matches any number of folders (none too), "/**" at the end everything inside;
//   any other "**" is a '*'.
// - POSIX: names are bytes, compared exactly; a backslash escapes the character after it.
//   Windows: names are UTF-16 units, compared ignoring case in Unicode as NTFS does: both
//   sides are upper-cased one unit at a time (no surrogate pair, no expansion such as
//   German sharp s to "SS"), by the system's invariant upper-casing (LCMapStringEx with
//   LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE), the nearest the system offers to a volume's own
//   upcase table. A backslash is a separator there, as '/' is.
//
// Compiled once; matching allocates nothing, and may run on any number of threads at once.

#include "native_path.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestovar {

class ExcludeSet {
  public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // Adds one pattern as written; returns why it is no pattern (UTF-8), or "" when added.
    std::string add(NativeView pattern);

    bool empty() const { return patterns_.empty(); }
    std::size_t size() const { return patterns_.size(); }
    const NativeString& text(std::size_t i) const { return patterns_[i].text; }
    // Whether some pattern needs the path relative to the folder operand, not only the name.
    bool needs_paths() const { return anchored_ > 0; }

    // The first pattern that leaves out the entry whose path relative to the folder operand
    // is `relative`, its name starting at `name_offset`; npos if none does. `relative` may be
    // the name alone (name_offset 0) when needs_paths() is false.
    std::size_t match(NativeView relative, std::size_t name_offset, bool is_folder) const;

  private:
    enum class Op : std::uint8_t {
        Char,       // one character (units_[arg])
        Any,        // '?'
        Star,       // '*'
        DeepDirs,   // "**/": nothing, or any path ending in a separator
        DeepInside, // "/**" at the end: a separator and at least one character
        Class,      // '[...]': classes_[arg]
    };
    struct Token {
        Op op;
        std::uint32_t arg = 0;
    };
    struct Class {
        bool negated = false;
        std::vector<std::pair<NativeChar, NativeChar>> ranges; // folded on Windows
    };
    struct Pattern {
        NativeString text;     // as written
        bool anchored = false; // matched against the relative path
        bool folders_only = false;
        bool literal = false;     // Char tokens alone: compared as one string
        std::size_t min_size = 0; // the fewest units it matches
        std::vector<Token> tokens;
        NativeString units; // the Char tokens' characters, folded on Windows
    };
    bool match_tokens(const Pattern& p, std::size_t t, NativeView s, std::size_t i) const;
    bool match_one(const Pattern& p, NativeView relative, NativeView name) const;

    // Which of the first kMasked patterns may match, by the first unit of a name (name
    // patterns; path patterns may match any) and by the last unit of a name: most names are
    // ruled out by two lookups, whatever the number of patterns.
    static constexpr std::size_t kMasked = 64;
    static constexpr std::size_t kBuckets = 256;
    static std::size_t bucket(NativeChar c);
    std::uint64_t first_[kBuckets] = {};
    std::uint64_t last_[kBuckets] = {};

    std::vector<Pattern> patterns_;
    std::vector<Class> classes_;
    std::size_t anchored_ = 0;
};

} // namespace kestovar
