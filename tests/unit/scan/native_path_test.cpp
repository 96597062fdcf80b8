/*
 * Checks that a path's counted length, its UTF-16 display text and its UTF-8 display text agree,
 * whatever bytes the path holds. Well-formed UTF-8 counts by code point, and bytes that form no
 * valid sequence count one each and show as U+FFFD. The expected UTF-8 is made by passing the
 * expected UTF-16 through native_from_utf16, so that conversion has a test of its own with literal
 * bytes. One table holds hand-picked sequences, a sweep moves such sequences through ASCII runs of
 * many lengths, and a last test covers when a separator must be added between path parts.
 */
#include "native_path.h"

#include <gtest/gtest.h>

namespace kestovar {
namespace {

struct LengthCase {
    // Becomes part of the test's name through the lambda given to the instantiation, so it must be
    // unique and hold only letters, digits and underscores.
    const char* name;
    std::string bytes;
    // Counted in code points, not in bytes or UTF-16 units: "caf\xc3\xa9" is five bytes but has
    // length 4.
    std::uint64_t length;
    std::u16string shown;
};

class PathText : public ::testing::TestWithParam<LengthCase> {};

TEST_P(PathText, LengthCountsCodePointsAndDisplayHasThatManyCharacters) {
    const LengthCase& c = GetParam();
    EXPECT_EQ(path_length(c.bytes), c.length);
    const std::u16string shown = display_text(c.bytes);
    EXPECT_EQ(shown, c.shown);
    // Every shown character stands for one counted character.
    std::uint64_t code_points = 0;
    // A high surrogate (0xD800 to 0xDBFF) is the first half of a pair, so the low half after it is
    // skipped: U+1F600 takes two units and counts once.
    for (std::size_t i = 0; i < shown.size(); ++i, ++code_points)
        if (shown[i] >= 0xD800 && shown[i] <= 0xDBFF)
            ++i;
    EXPECT_EQ(code_points, c.length);
    // The UTF-8 form of the shown text, made straight from the bytes, is the same text.
    std::string utf8 = "prefix:";
    // The text already in the string must survive, as the function appends.
    append_display_utf8(utf8, c.bytes);
    EXPECT_EQ(utf8, "prefix:" + native_from_utf16(shown));
}

// An ill-formed sequence is not folded into one replacement: the three bytes of an encoded
// surrogate give three U+FFFD, and the four above the Unicode maximum give four. The literal
// "a\x80" is split before "b" because 'b' is a hex digit and would be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathText,
    ::testing::Values(LengthCase{"empty", "", 0, u""},
                      LengthCase{"ascii", "/data/report.txt", 16, u"/data/report.txt"},
                      LengthCase{"two_byte", "caf\xc3\xa9", 4, u"caf\u00e9"},
                      LengthCase{"three_byte", "\xe2\x82\xac", 1, u"\u20ac"},
                      LengthCase{"four_byte", "\xf0\x9f\x98\x80", 1, u"\U0001F600"},
                      LengthCase{"lone_continuation",
                                 "a\x80"
                                 "b",
                                 3, u"a\ufffdb"},
                      LengthCase{"truncated_sequence", "\xe2\x82", 2, u"\ufffd\ufffd"},
                      LengthCase{"overlong", "\xc0\xaf", 2, u"\ufffd\ufffd"},
                      LengthCase{"surrogate", "\xed\xa0\x80", 3, u"\ufffd\ufffd\ufffd"},
                      LengthCase{"above_max", "\xf4\x90\x80\x80", 4, u"\ufffd\ufffd\ufffd\ufffd"},
                      LengthCase{"bad_then_good", "\xff\xc3\xa9", 2, u"\ufffd\u00e9"},
                      LengthCase{"line_feed", "x\ny", 3, u"x\ny"},
                      LengthCase{"long_ascii_runs",
                                 "/abcdefghijkl\xffmnopqrstuvwx\xc3\xa9yz0123456789\xe2\x82", 41,
                                 u"/abcdefghijkl\ufffdmnopqrstuvwx\u00e9yz0123456789\ufffd\ufffd"}),
    [](const auto& info) { return std::string(info.param.name); });

// Paths are converted eight bytes at a time while they are ASCII, and first tested for being
// all ASCII 32 bytes at a time: whatever breaks a run must come out the same wherever it
// falls, before, on and after an eight- or 32-byte boundary, and the text must go on
// correctly after it.
TEST(PathText, SequencesAnywhereAroundTheAsciiRunsComeOutTheSame) {
    struct Piece {
        const char* name;
        std::string bytes;
        std::u16string shown;
        std::uint64_t length;
    };
    // The nine continuation bytes are more than one eight-byte step can hold, so the bad stretch
    // itself crosses a boundary wherever it begins.
    const Piece pieces[] = {
        {"invalid_byte", "\xff", u"\ufffd", 1},
        {"two_byte", "\xc3\xa9", u"\u00e9", 1},
        {"three_byte", "\xe2\x82\xac", u"\u20ac", 1},
        {"four_byte", "\xf0\x9f\x98\x80", u"\U0001F600", 1},
        {"truncated", "\xe2\x82", u"\ufffd\ufffd", 2},
        {"lone_continuations", "\x80\x80\x80\x80\x80\x80\x80\x80\x80", std::u16string(9, u'\ufffd'),
         9},
    };
    for (const Piece& p : pieces) {
        // Up to 72 puts the piece on both sides of the boundaries at 32 and 64 and of each
        // multiple of eight up to there.
        for (std::size_t before = 0; before <= 72; ++before) {
            for (const std::size_t after : {0, 1, 7, 8, 9, 40}) {
                SCOPED_TRACE(std::string(p.name) + " after " + std::to_string(before) +
                             " ASCII bytes, before " + std::to_string(after));
                std::string bytes(before, 'a');
                std::u16string shown(before, u'a');
                // The letters repeat after 26, which is no multiple of eight, so a block that is
                // copied twice, dropped or misplaced changes the text.
                for (std::size_t k = 0; k < before; ++k)
                    bytes[k] = shown[k] = static_cast<char>('a' + k % 26);
                // The tail is made of '/', which the letters before never contain, so the two runs
                // cannot be confused.
                bytes += p.bytes + std::string(after, '/');
                shown += p.shown + std::u16string(after, u'/');
                // For "truncated" after 7 bytes and before 8, the length is 7 + 2 + 8 = 17.
                EXPECT_EQ(path_length(bytes), before + p.length + after);
                EXPECT_EQ(display_text(bytes), shown);
                // Appending keeps what was there.
                std::u16string out = u"kept";
                append_display_text(out, bytes);
                EXPECT_EQ(out, u"kept" + shown);
                std::string utf8 = "kept";
                append_display_utf8(utf8, bytes);
                EXPECT_EQ(utf8, "kept" + native_from_utf16(shown));
            }
        }
    }
}

TEST(PathText, Utf16ToNativeRoundTripsAndReplacesLoneSurrogates) {
    EXPECT_EQ(native_from_utf16(u"/home/caf\u00e9/\U0001F600"),
              "/home/caf\xc3\xa9/\xf0\x9f\x98\x80");
    // An unpaired surrogate has no UTF-8 form and becomes U+FFFD, which is the bytes EF BF BD.
    EXPECT_EQ(native_from_utf16(std::u16string(1, u'\xd800')), "\xef\xbf\xbd");
}

// Only a final '/' counts here; a final backslash is an ordinary character of the name, so "dir\\"
// still needs a separator.
TEST(PathText, SeparatorIsLeftOutOnlyAfterASeparator) {
    EXPECT_TRUE(needs_separator("/data"));
    EXPECT_FALSE(needs_separator("/data/"));
    EXPECT_FALSE(needs_separator("/"));
    EXPECT_TRUE(needs_separator("C:")); // a drive letter means nothing here
    EXPECT_TRUE(needs_separator("dir\\"));
}

} // namespace
} // namespace kestovar
