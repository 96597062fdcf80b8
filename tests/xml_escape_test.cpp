/*
 * Checks UTF-16 to UTF-8 XML escaping, where one input must yield separate expected bytes for
 * element text and for an attribute value. A table of cases feeds a single parameterized test, and
 * a separate test covers the whitespace predicate.
 */
#include "xml_escape.h"

#include <gtest/gtest.h>

namespace kestovar {
namespace {

struct EscapeCase {
    // Becomes the generated test's name suffix, so it must be unique and use only letters, digits
    // and underscores.
    const char* name;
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

// Literals are split after hex escapes because an escape takes every hex digit that follows:
// "\x01b" would be one character, not U+0001 and then b. The NUL case uses the count constructor,
// since building from a pointer would stop at the terminator and give an empty input. Each lone
// surrogate expects its own U+FFFD (EF BF BD), while a valid pair becomes one four-byte sequence.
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

// A single space between letters needs no preserving, but a leading, trailing or doubled space
// does, as does a leading tab.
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
