/*
 * Feeds exclude patterns to an ExcludeSet and checks which entries of a scanned tree it leaves
 * out. Patterns and paths are written as UTF-16 literals and converted to the platform's own
 * string type, so one table serves Windows and POSIX alike. A pattern first goes through add(),
 * which answers with an empty string or the reason for a refusal; match() then takes an entry's
 * path, the offset where its last name begins and whether it is a folder, and answers with a
 * pattern's index or npos. The table-driven test covers one pattern at a time, while the plain
 * tests cover refusals, the numbering of several patterns and a large set.
 */
#include "exclude.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovar {
namespace {

NativeString native(std::u16string_view text) {
    return native_from_utf16(text);
}

// One pattern against one entry, given by its path from the folder operand ('/'-separated
// here; the platform's separator is put in).
struct MatchCase {
    // Handed to add() as written: its '/' is not replaced by the platform's separator, unlike the
    // one in the entry's path.
    std::u16string pattern;
    std::u16string relative;
    bool folder;
    // The expected verdict: true if the pattern must exclude the entry.
    bool left_out;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to name the case in a
// failure, where it would otherwise dump the struct's bytes. A folder gets a trailing '/', so the
// same pair tried as folder and as file can be told apart.
void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << display_utf8(native(c.pattern)) << " ~ " << display_utf8(native(c.relative))
        << (c.folder ? "/" : "");
}

class ExcludeMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(ExcludeMatch, MatchesAsGitignoreDoes) {
    const MatchCase& c = GetParam();
    ExcludeSet set;
    // ASSERT rather than EXPECT: with a refused pattern the set would hold nothing, and the cases
    // that expect no match would pass for the wrong reason.
    ASSERT_EQ(set.add(native(c.pattern)), "");
    NativeString relative = native(c.relative);
    for (NativeChar& u : relative)
        if (u == '/')
            u = kSeparator;
    // The name starts just after the last separator: in "a/b/node_modules" that is at 3, so the
    // offset is 4. A path of one name has no separator, and its offset is 0.
    const std::size_t slash = relative.find_last_of(kSeparator);
    const std::size_t name_offset = slash == NativeString::npos ? 0 : slash + 1;
    const bool hit = set.match(relative, name_offset, c.folder) != ExcludeSet::npos;
    EXPECT_EQ(hit, c.left_out);
    if (!set.needs_paths()) { // a name pattern needs nothing but the name
        // The folder part is cut off, so "a/b/x.tmp" is passed as "x.tmp" with offset 0. The
        // verdict must not change, since a caller may skip building paths when needs_paths() is
        // false.
        EXPECT_EQ(set.match(NativeView(relative).substr(name_offset), 0, c.folder) !=
                      ExcludeSet::npos,
                  c.left_out);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Syntax, ExcludeMatch, ::testing::Values(
    // A name at any depth, whole names only.
    MatchCase{u"node_modules", u"node_modules", true, true},
    MatchCase{u"node_modules", u"a/b/node_modules", true, true},
    MatchCase{u"node_modules", u"a/node_modules2", true, false},
    MatchCase{u"node_modules", u"a/xnode_modules", false, false},
    MatchCase{u"node_modules", u"node_modules/a", false, false}, // its contents are never reached
    // '*' and '?' stay within one name.
    MatchCase{u"*.tmp", u"a/b/x.tmp", false, true},
    MatchCase{u"*.tmp", u"a/b/.tmp", false, true},
    MatchCase{u"*.tmp", u"a/b/x.tmp.keep", false, false},
    MatchCase{u"~snap*", u"share/~snapshot", true, true},
    MatchCase{u"a*b*c", u"aXbYbZc", false, true},
    MatchCase{u"a*b*c", u"aXbYbZ", false, false},
    MatchCase{u"?.log", u"x/1.log", false, true},
    MatchCase{u"?.log", u"x/12.log", false, false},
    MatchCase{u"a/*/c", u"a/b/c", false, true},
    MatchCase{u"a/*/c", u"a/b/x/c", false, false},
    MatchCase{u"a?c", u"a/c", false, false},
    // Sets: ranges, negation by '!' or '^', a ']' first is a member.
    MatchCase{u"[abc].txt", u"b.txt", false, true},
    MatchCase{u"[abc].txt", u"d.txt", false, false},
    MatchCase{u"file[0-9]", u"file7", false, true},
    MatchCase{u"file[0-9]", u"filex", false, false},
    MatchCase{u"file[!0-9]", u"filex", false, true},
    MatchCase{u"file[!0-9]", u"file7", false, false},
    MatchCase{u"file[^0-9]", u"file7", false, false},
    MatchCase{u"[]x]", u"]", false, true},
    MatchCase{u"[a-]", u"-", false, true},
    // A '/' anywhere anchors to the folder operand.
    MatchCase{u"/build", u"build", true, true},
    MatchCase{u"/build", u"src/build", true, false},
    MatchCase{u"dept/archive", u"dept/archive", true, true},
    MatchCase{u"dept/archive", u"x/dept/archive", true, false},
    MatchCase{u"dept/arch*", u"dept/archive-2019", true, true},
    // "**" across folders.
    MatchCase{u"**/cache", u"cache", true, true},
    MatchCase{u"**/cache", u"a/b/cache", true, true},
    MatchCase{u"a/**/b", u"a/b", false, true},
    MatchCase{u"a/**/b", u"a/x/y/b", false, true},
    MatchCase{u"a/**/b", u"a/x/yb", false, false},
    MatchCase{u"a/**", u"a/x", false, true},
    MatchCase{u"a/**", u"a/x/y", false, true},
    MatchCase{u"a/**", u"a", true, false},
    MatchCase{u"a**b", u"aXb", false, true}, // any other "**" is a '*'
    MatchCase{u"a**b", u"a/b", false, false},
    // A trailing '/' is for folders only, and is no anchor.
    MatchCase{u".snapshot/", u"vol/.snapshot", true, true},
    MatchCase{u".snapshot/", u"vol/.snapshot", false, false},
    MatchCase{u"dept/archive/", u"dept/archive", true, true},
    MatchCase{u"dept/archive/", u"dept/archive", false, false},
    // Names in any script are compared unit by unit.
    MatchCase{u"\u00e9t\u00e9", u"x/\u00e9t\u00e9", true, true},
    MatchCase{u"?t?", u"x/\u00e9t\u00e9", true,
#ifdef _WIN32
              true
#else
              false // two bytes each: '?' is one byte, as the names are bytes
#endif
    }
));

// A second table for the same test, for what depends on the platform. The first four pairs are the
// same in both branches with opposite verdicts, so a change to case handling on either side shows
// up here.
INSTANTIATE_TEST_SUITE_P(Case, ExcludeMatch, ::testing::Values(
#ifdef _WIN32
    // As NTFS compares names: case ignored, in Unicode too.
    MatchCase{u"$Recycle.Bin", u"$RECYCLE.BIN", true, true},
    MatchCase{u"node_modules", u"Node_Modules", true, true},
    MatchCase{u"[a-c].TXT", u"B.txt", false, true},
    MatchCase{u"\u00e9t\u00e9", u"\u00c9T\u00c9", true, true},
    MatchCase{u"\u0434\u0435\u043b\u043e", u"\u0414\u0415\u041b\u041e", true, true},
    MatchCase{u"a\\b", u"a/b", false, true} // '\' is a separator
#else
    MatchCase{u"$Recycle.Bin", u"$RECYCLE.BIN", true, false},
    MatchCase{u"node_modules", u"Node_Modules", true, false},
    MatchCase{u"[a-c].TXT", u"B.txt", false, false},
    MatchCase{u"\u00e9t\u00e9", u"\u00c9T\u00c9", true, false},
    // A backslash escapes: the character after it stands for itself.
    MatchCase{u"\\*.txt", u"*.txt", false, true},
    MatchCase{u"\\*.txt", u"a.txt", false, false},
    MatchCase{u"\\[x]", u"[x]", false, true}
#endif
));
// clang-format on

TEST(ExcludeSet, BadPatternsAreRefusedWithTheReason) {
    // The reason is compared as a whole with what add() returns, so rewording a message means
    // changing it here too.
    struct Bad {
        std::u16string pattern;
        std::string reason;
    };
    // In "x[!]" the ']' comes first after the negation, so it counts as a member and the set is
    // still open at the end of the pattern.
    const std::vector<Bad> bad{
        {u"", "empty pattern"},
        {u"[abc", "unclosed '['"},
        {u"x[!]", "unclosed '['"},
        {u"[z-a]", "a range in '[...]' runs backwards"},
        {u"/", "a pattern of separators alone matches nothing"},
        {u"!keep", "a leading '!' (negation) is not supported"},
#ifndef _WIN32
        {u"trail\\", "a trailing backslash escapes nothing"},
#endif
    };
    for (const Bad& b : bad) {
        // A new set for each pattern, so that empty() below tells whether this very refusal left
        // something behind.
        ExcludeSet set;
        EXPECT_EQ(set.add(native(b.pattern)), b.reason) << display_utf8(native(b.pattern));
        EXPECT_TRUE(set.empty());
    }
}

TEST(ExcludeSet, NamesTheFirstPatternThatMatchesAndTellsWhetherPathsAreNeeded) {
    ExcludeSet set;
    ASSERT_EQ(set.add(native(u"*.o")), "");
    ASSERT_EQ(set.add(native(u"build/")), "");
    // Neither a wildcard nor a trailing '/' calls for a path; the '/' inside "src/gen" below is
    // what turns the answer to true for the whole set.
    EXPECT_FALSE(set.needs_paths());
    ASSERT_EQ(set.add(native(u"src/gen")), "");
    EXPECT_TRUE(set.needs_paths());
    // Indexes follow the order of adding: "*.o" is 0, "build/" is 1 and "src/gen" is 2.
    EXPECT_EQ(set.match(native(u"x.o"), 0, false), 0u);
    EXPECT_EQ(set.match(native(u"build"), 0, true), 1u);
    EXPECT_EQ(set.match(native(u"build"), 0, false), ExcludeSet::npos);
    NativeString gen = native(u"src/gen");
    // Position 3 is the '/' of "src/gen"; the name "gen" therefore begins at 4, the offset passed
    // below.
    gen[3] = kSeparator;
    EXPECT_EQ(set.match(gen, 4, true), 2u);
    EXPECT_EQ(set.match(native(u"keep.c"), 0, false), ExcludeSet::npos);
    // The text comes back as it was added, with '/' even where kSeparator is another character.
    EXPECT_EQ(set.text(2), native(u"src/gen"));
}

// Beyond the patterns ruled out by their first and last characters: many patterns, each
// still found, first match first.
TEST(ExcludeSet, ManyPatternsEachStillMatch) {
    ExcludeSet set;
    for (int i = 0; i < 100; ++i) {
        // Three shapes take turns: a literal name ("name0"), a wildcard with a fixed ending
        // ("*.x1") and an anchored path ("d2/sub"). The number keeps them distinct, so an entry
        // fits its own pattern alone.
        const std::string text = i % 3 == 0   ? "name" + std::to_string(i)
                                 : i % 3 == 1 ? "*.x" + std::to_string(i)
                                              : "d" + std::to_string(i) + "/sub";
        // The text is plain ASCII, so widening it char by char gives correct UTF-16.
        ASSERT_EQ(set.add(native_from_utf16(std::u16string(text.begin(), text.end()))), "");
    }
    for (int i = 0; i < 100; ++i) {
        // Builds an entry that pattern i matches: for i = 1, "file.x1" against "*.x1". The number
        // must stand whole, so "file.x10" must give 10 and not 1.
        const std::string name = i % 3 == 0   ? "name" + std::to_string(i)
                                 : i % 3 == 1 ? "file.x" + std::to_string(i)
                                              : "d" + std::to_string(i) + "/sub";
        NativeString n = native_from_utf16(std::u16string(name.begin(), name.end()));
        for (NativeChar& u : n)
            if (u == '/')
                u = kSeparator;
        // The first separator is also the last, as these paths have at most one: "d2/sub" has it
        // at 2, and its name begins at 3.
        const std::size_t slash = n.find(kSeparator);
        EXPECT_EQ(set.match(n, slash == NativeString::npos ? 0 : slash + 1, true),
                  static_cast<std::size_t>(i))
            << name;
    }
    // 1 % 3 is 1, so pattern 1 is "*.x1" and no "name1" was ever added; the near misses "name0"
    // and "name12" must not match it.
    EXPECT_EQ(set.match(native_from_utf16(u"name1"), 0, false), ExcludeSet::npos);
}

} // namespace
} // namespace kestovar
