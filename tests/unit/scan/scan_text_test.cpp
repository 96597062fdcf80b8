/*
 * Checks how threshold text becomes a number, how text is cut into lines, and how a path and its
 * length are written as a result line and read back. Threshold parsing and reading back run from
 * case tables through parameterised fixtures, while line splitting, blankness and formatting are
 * checked directly. The tests share no state and can run in any order. Writing and reading back
 * are not exact inverses: a path holding a line feed comes back as two pieces.
 */
#include "result_lines.h"
#include "threshold.h"

#include "qt_text.h"

#include <gtest/gtest.h>

#include <QString>

#include <limits>

namespace kestovar {
namespace {

// The name becomes part of the generated test name, so it must be unique within its table and hold
// just letters, digits and underscores.
struct ValidThreshold {
    const char* name;
    QString text;
    std::uint64_t value;
};

class ThresholdValid : public ::testing::TestWithParam<ValidThreshold> {};

// The assertion ends the test on a refused text, so the dereference below it never touches an
// empty optional.
TEST_P(ThresholdValid, Parses) {
    const auto parsed = parse_threshold(GetParam().text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, GetParam().value);
}

// Digits count by their decimal value, even when scripts are mixed in one number. Values past the
// 64-bit range are clamped rather than refused or wrapped: 18446744073709551616, one more than the
// maximum, gives the maximum. Each bold digit takes two UTF-16 units, so a parser that looked at
// single units would fail that case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThresholdValid,
    ::testing::Values(ValidThreshold{"ascii", u(u"250"), 250}, ValidThreshold{"zero", u(u"0"), 0},
                      ValidThreshold{"zeros", u(u"000"), 0},
                      ValidThreshold{"leading_zeros", u(u"007"), 7},
                      ValidThreshold{"fullwidth", u(u"\uff12\uff15\uff10"), 250},
                      ValidThreshold{"arabic_indic", u(u"\u0662\u0665\u0660"), 250},
                      ValidThreshold{"devanagari", u(u"\u0968\u096b\u0966"), 250},
                      ValidThreshold{"mixed_scripts", u(u"2\uff15\u0660"), 250},
                      // Mathematical bold digits lie outside the Basic Multilingual Plane.
                      ValidThreshold{"math_bold", u(u"\U0001D7D0\U0001D7D3\U0001D7CE"), 250},
                      ValidThreshold{"max_u64", u(u"18446744073709551615"),
                                     std::numeric_limits<std::uint64_t>::max()},
                      ValidThreshold{"beyond_u64", u(u"18446744073709551616"),
                                     std::numeric_limits<std::uint64_t>::max()},
                      ValidThreshold{"hundreds_of_digits", QString(400, QLatin1Char('9')),
                                     std::numeric_limits<std::uint64_t>::max()}),
    [](const auto& info) { return std::string(info.param.name); });

class ThresholdInvalid : public ::testing::TestWithParam<std::pair<const char*, QString>> {};

TEST_P(ThresholdInvalid, IsRefused) {
    EXPECT_FALSE(parse_threshold(GetParam().second).has_value());
}

// Superscript, subscript, circled and Roman forms carry a numeric value in Unicode but are not
// decimal digits, so they are refused. The lone surrogates 0xD835 and 0xDFCE are the two halves of
// U+1D7CE, the bold zero accepted above as a pair. Spaces are not trimmed and signs are not
// skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThresholdInvalid,
    ::testing::Values(std::pair{"empty", u(u"")}, std::pair{"leading_space", u(u" 250")},
                      std::pair{"trailing_space", u(u"250 ")}, std::pair{"inner_space", u(u"2 50")},
                      std::pair{"plus", u(u"+250")}, std::pair{"minus", u(u"-1")},
                      std::pair{"decimal_point", u(u"2.5")}, std::pair{"separator", u(u"1,000")},
                      std::pair{"superscript", u(u"2\u00b2")}, std::pair{"subscript", u(u"\u2082")},
                      std::pair{"circled", u(u"\u2460")}, std::pair{"roman", u(u"\u2167")},
                      std::pair{"letters", u(u"abc")}, std::pair{"hex", u(u"0x10")},
                      std::pair{"lone_high_surrogate", QString(QChar(0xD835))},
                      std::pair{"lone_low_surrogate", QString(QChar(0xDFCE))},
                      std::pair{"nbsp", u(u"25\u00a0")}),
    [](const auto& info) { return std::string(info.param.first); });

// Copies each view into a string that owns its characters, since callers pass temporaries that are
// gone once the comparison ends.
std::vector<QString> lines(const QString& text) {
    std::vector<QString> out;
    for (const QStringView v : split_lines(text))
        out.push_back(v.toString());
    return out;
}

TEST(LineSplit, CutsAtEveryBreakAndDropsATrailingOne) {
    using V = std::vector<QString>;
    EXPECT_EQ(lines(u(u"a\n\nb")), (V{u(u"a"), u(u""), u(u"b")}));
    EXPECT_EQ(lines(u(u"a\n")), (V{u(u"a")}));
    // A lone break ends one empty line, whereas the empty text below has no line at all.
    EXPECT_EQ(lines(u(u"\n")), (V{u(u"")}));
    EXPECT_EQ(lines(u(u"")), V{});
    EXPECT_EQ(lines(u(u"a\r\nb")), (V{u(u"a"), u(u"b")}));
    EXPECT_EQ(lines(u(u"a\rb")), (V{u(u"a"), u(u"b")}));
    // Only carriage return followed by line feed counts as one break; in this order they are two,
    // with an empty line between.
    EXPECT_EQ(lines(u(u"a\n\rb")), (V{u(u"a"), u(u""), u(u"b")}));
    // The literal is cut after the \x escapes because a hex escape takes in all hex digits that
    // follow: \x1c and 4 would otherwise merge into one character.
    EXPECT_EQ(lines(u(u"1\v2\f3\x1c"
                      "4\x1d"
                      "5\x1e"
                      "6\u0085"
                      "7\u2028"
                      "8\u2029"
                      "9")),
              (V{u(u"1"), u(u"2"), u(u"3"), u(u"4"), u(u"5"), u(u"6"), u(u"7"), u(u"8"), u(u"9")}));
    // Not breaks: tab, unit separator, no-break space.
    EXPECT_EQ(lines(u(u"a\tb\x1f"
                      "c\u00a0d")),
              (V{u(u"a\tb\x1f"
                   "c\u00a0d")}));
    EXPECT_EQ(lines(u(u" x ")), (V{u(u" x ")}));
}

TEST(BlankLine, WhitespaceAloneIsBlank) {
    for (const char16_t* blank : {u"", u" ", u"\t \t", u"\u3000\u3000", u"\u00a0", u"\u1680",
                                  u"\u2000\u200a", u"\u202f\u205f", u"\x1c\x1f", u"\u0085"})
        EXPECT_TRUE(is_blank(u(blank))) << std::hex << static_cast<int>(blank[0]);
    // Zero-width space and U+FEFF are invisible yet do not count as whitespace.
    for (const char16_t* text : {u"x", u" x ", u"\u200b", u"\ufeff", u"."})
        EXPECT_FALSE(is_blank(u(text))) << std::hex << static_cast<int>(text[0]);
}

TEST(ResultLine, IsPathOpeningLengthClosing) {
    EXPECT_EQ(result_line(u(u"/d/a (1).txt"), 12), u(u"/d/a (1).txt (12 characters)"));
    // The path's own trailing space stays, so two spaces stand before the bracket.
    EXPECT_EQ(result_line(u(u"/d/x "), 5), u(u"/d/x  (5 characters)"));
    // Every digit count, up to the largest length there is.
    EXPECT_EQ(result_line(u(u"p"), 10), u(u"p (10 characters)"));
    // Zeros inside the number must survive the conversion to digits, as must the one in 907 below.
    EXPECT_EQ(result_line(u(u"p"), 1000000007), u(u"p (1000000007 characters)"));
    EXPECT_EQ(result_line(u(u""), UINT64_MAX), u(u" (18446744073709551615 characters)"));
    QString appended = QStringLiteral("a");
    append_result_line(appended, u(u"b"), 907);
    EXPECT_EQ(appended, u(u"ab (907 characters)"));
}

// A piece without a value for its length comes from a line with no opening bracket text, which
// differs from a length that is present but odd.
struct ReadBackCase {
    const char* name;
    QString text;
    std::vector<std::pair<QString, std::optional<QString>>> pieces;
};

class ReadBack : public ::testing::TestWithParam<ReadBackCase> {};

// The count comes from a separate function, so it is held to the same number of pieces that the
// callback receives.
TEST_P(ReadBack, GivesCountAndPieces) {
    const ReadBackCase& c = GetParam();
    std::vector<std::pair<QString, std::optional<QString>>> got;
    for_each_piece(c.text, [&](const Piece& p) {
        got.emplace_back(p.path.toString(),
                         p.has_length ? std::optional<QString>(p.length.toString()) : std::nullopt);
    });
    EXPECT_EQ(got, c.pieces);
    EXPECT_EQ(count_paths(c.text), static_cast<qsizetype>(c.pieces.size()));
}

using P = std::pair<QString, std::optional<QString>>;

// The last " (" in a line divides path from length, so earlier brackets stay in the path. Each "
// characters)" is then removed from the length in a single pass: "1 characters) characters)2
// characters)" leaves "12", while "1 chara characters)cters)" leaves "1 characters)", which is not
// searched again. Blank lines give no piece.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadBack,
    ::testing::Values(
        ReadBackCase{"empty", u(u""), {}},
        ReadBackCase{"blank_lines_only", u(u"\n \n\t\n\u3000"), {}},
        ReadBackCase{"brackets_in_path",
                     u(u"/d/a (1).txt (12 characters)"),
                     {P{u(u"/d/a (1).txt"), u(u"12")}}},
        ReadBackCase{"closing_text_in_path",
                     u(u"/d/x characters) y (20 characters)"),
                     {P{u(u"/d/x characters) y"), u(u"20")}}},
        ReadBackCase{"trailing_space_kept", u(u"/d/x  (5 characters)"), {P{u(u"/d/x "), u(u"5")}}},
        ReadBackCase{"path_split_by_line_feed",
                     u(u"/d/x\ny (6 characters)"),
                     {P{u(u"/d/x"), std::nullopt}, P{u(u"y"), u(u"6")}}},
        ReadBackCase{"two_breaks_give_a_skipped_blank_line",
                     u(u"/d/x\n\ny (7 characters)"),
                     {P{u(u"/d/x"), std::nullopt}, P{u(u"y"), u(u"7")}}},
        ReadBackCase{"markup_stays_text",
                     u(u"/d/<b>x</b> &amp; (17 characters)"),
                     {P{u(u"/d/<b>x</b> &amp;"), u(u"17")}}},
        ReadBackCase{"every_closing_removed_once",
                     u(u"p (1 characters) characters)2 characters)"),
                     {P{u(u"p"), u(u"12")}}},
        ReadBackCase{"removal_does_not_rejoin",
                     u(u"p (1 chara characters)cters)"),
                     {P{u(u"p"), u(u"1 characters)")}}},
        ReadBackCase{"length_need_not_be_a_number", u(u"p (abc"), {P{u(u"p"), u(u"abc")}}},
        ReadBackCase{"duplicates_both_counted",
                     u(u"/a (2 characters)\n/a (2 characters)"),
                     {P{u(u"/a"), u(u"2")}, P{u(u"/a"), u(u"2")}}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kestovar
