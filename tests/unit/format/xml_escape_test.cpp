/*
 * Checks how UTF-16 text is escaped into UTF-8 for XML element content and attribute values. A
 * table of small inputs fixes the expected bytes for both contexts, and a long text joined from
 * such pieces must escape to the joined results. Random short texts then compare the one-pass copy
 * with the general escaper, which serves as its reference. A last group fixes which spacing has to
 * be marked as preserved, a rule the random comparison also relies on.
 */
#include "xml_escape.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace kestovar {
namespace {

struct EscapeCase {
    // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // UTF-16 units, not necessarily valid text: cases include NUL and unpaired surrogates.
    std::u16string input;
    std::string text;
    std::string attribute;
};

class XmlEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(XmlEscape, EachContextHasItsOwnRules) {
    const EscapeCase& c = GetParam();
    std::string text, attribute;
    append_xml_text(text, c.input);
    append_xml_attribute(attribute, c.input);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(attribute, c.attribute);
}

// Some literals are split because a hex escape takes every hex digit after it: "\x01b" would be
// one character, not U+0001 and then b. The NUL input is built by count, since a literal would end
// at it.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlEscape,
    ::testing::Values(
        EscapeCase{"plain", u"/d/a (1).txt", "/d/a (1).txt", "/d/a (1).txt"},
        EscapeCase{"markup", u"<b>&amp;</b>", "&lt;b&gt;&amp;amp;&lt;/b&gt;",
                   "&lt;b&gt;&amp;amp;&lt;/b&gt;"},
        EscapeCase{"cdata_end", u"a]]>b", "a]]&gt;b", "a]]&gt;b"},
        EscapeCase{"quotes", u"say \"hi\" 'x'", "say \"hi\" 'x'", "say &quot;hi&quot; 'x'"},
        EscapeCase{"white_space", u"a\tb\nc\rd", "a\tb\nc&#13;d", "a&#9;b&#10;c&#13;d"},
        EscapeCase{"controls_replaced",
                   std::u16string(u"a\x01"
                                  "b\x1f"
                                  "c"),
                   "a\xef\xbf\xbd"
                   "b\xef\xbf\xbd"
                   "c",
                   "a\xef\xbf\xbd"
                   "b\xef\xbf\xbd"
                   "c"},
        EscapeCase{"nul_replaced", std::u16string(1, u'\0'), "\xef\xbf\xbd", "\xef\xbf\xbd"},
        EscapeCase{"noncharacters_replaced", u"\ufffe\uffff", "\xef\xbf\xbd\xef\xbf\xbd",
                   "\xef\xbf\xbd\xef\xbf\xbd"},
        EscapeCase{"lone_surrogates_replaced", std::u16string{u'a', 0xD800, u'b', 0xDC00},
                   "a\xef\xbf\xbd"
                   "b\xef\xbf\xbd",
                   "a\xef\xbf\xbd"
                   "b\xef\xbf\xbd"},
        EscapeCase{"pair_kept", u"\U0001F600", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        EscapeCase{"non_ascii", u"caf\u00e9 \u0416", "caf\xc3\xa9 \xd0\x96",
                   "caf\xc3\xa9 \xd0\x96"}),
    [](const auto& info) { return std::string(info.param.name); });

// Long texts go through the bulk copy in stretches: every case repeated, so that special
// characters fall on every offset of a stretch, escapes exactly as the case alone does.
TEST(XmlEscape, LongTextsEscapeLikeTheirParts) {
    std::u16string input;
    std::string expected;
    for (int round = 0; round < 300; ++round) {
        // The pieces add 0, 1, 11 and 16 units; with the 8 special units below, a round is 36
        // units and the whole input 10800.
        for (const char* plain : {"", "x", "/srv/share/", "0123456789abcdef"}) {
            input += std::u16string(plain, plain + std::strlen(plain));
            expected += plain;
        }
        input += u"<&>\u00e9\U0001F600\r";
        expected += "&lt;&amp;&gt;\xc3\xa9\xf0\x9f\x98\x80&#13;";
        // After the last round nothing follows it, so a high surrogate at the very end is covered
        // too.
        input.push_back(static_cast<char16_t>(0xD800)); // lone, before a plain character
        expected += "\xef\xbf\xbd";
    }
    std::string text = "kept";
    append_xml_text(text, input);
    EXPECT_EQ(text, "kept" + expected);
}

// The one-pass copy takes exactly the texts that need neither escapes nor preserved space, and
// gives the same bytes for them; for every other text it appends nothing.
TEST(XmlEscape, PlainTextIsCopiedInOnePassAndNothingElseIs) {
    // The fixed seed repeats the same texts on every run, so a reported round can be reproduced.
    std::mt19937 random(11);
    const std::u16string alphabet = u"ab/_.0 ";
    const std::u16string trouble = {u'&', u'<', u'>', u'\t', u'\x01', 0xE9, 0x7F, u' '};
    for (int round = 0; round < 5000; ++round) {
        std::u16string text(random() % 40, u'x');
        for (char16_t& c : text)
            c = alphabet[random() % alphabet.size()];
        // About half the texts stay as drawn; the empty check avoids a modulo by zero.
        if (!text.empty() && random() % 2)
            text[random() % text.size()] = trouble[random() % trouble.size()];
        std::string reference;
        append_xml_text(reference, text);
        // Equal sizes mean nothing grew: & becomes five bytes and U+00E9 two. DEL stays one byte,
        // so the loop below checks the range as well. Empty text counts as plain.
        bool plain = !needs_space_preserve(text) && reference.size() == text.size();
        for (char16_t c : text)
            plain = plain && c >= 0x20 && c < 0x7F;
        std::string fast = "kept";
        ASSERT_EQ(append_plain_xml_text(fast, text), plain) << round;
        EXPECT_EQ(fast, plain ? "kept" + reference : "kept") << round;
    }
}

TEST(XmlEscape, SpaceIsPreservedWhereReadersWouldDropIt) {
    EXPECT_TRUE(needs_space_preserve(u" lead"));
    EXPECT_TRUE(needs_space_preserve(u"trail "));
    EXPECT_TRUE(needs_space_preserve(u"in  side"));
    EXPECT_TRUE(needs_space_preserve(u"\ttab"));
    EXPECT_FALSE(needs_space_preserve(u"a b"));
    EXPECT_FALSE(needs_space_preserve(u""));
}

} // namespace
} // namespace kestovar
