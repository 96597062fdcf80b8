/*
 * Checks that UTF-16 text becomes bytes of the current LC_CTYPE locale's encoding, or an error
 * naming the character that has none.
 */
#include "fixture_tree.h"
#include "text_encoding.h"

#include <gtest/gtest.h>

#include <clocale>

namespace kestovar {
namespace {

TEST(TextEncoding, PlainCLocaleCountsAsUtf8) {
    // Copied, since a later setlocale may overwrite the string it returned.
    const std::string old = std::setlocale(LC_CTYPE, nullptr);
    std::setlocale(LC_CTYPE, "C");
    const Encoded e = encode_for_system(u"caf\u00e9 \U0001F600\n");
    // Restored before the assertion, which returns from the test on failure.
    std::setlocale(LC_CTYPE, old.c_str());
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.bytes, "caf\xc3\xa9 \xf0\x9f\x98\x80\n");
}

TEST(TextEncoding, Latin1LocaleEncodesWhatItHoldsAndNamesWhatItCannot) {
    testing::TempTree t;
    testing::LocaleScope latin1(t, "en_US", "ISO-8859-1");
    ASSERT_TRUE(latin1.ok()) << "could not compile or load en_US.ISO-8859-1";
    EXPECT_EQ(system_encoding_name(), "ISO-8859-1");

    // U+00FF is the last character of Latin-1, where each code is its own byte.
    const Encoded fine = encode_for_system(u"caf\u00e9 \u00ff\n");
    ASSERT_TRUE(fine.ok) << fine.error;
    EXPECT_EQ(fine.bytes, "caf\xe9 \xff\n");

    // The encodable start is not handed back either: a failure leaves no bytes.
    const Encoded bad = encode_for_system(u"ok\n/home/\u0416ournal\n");
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.bytes.empty());
    EXPECT_EQ(bad.error, "character \"\xd0\x96\" (U+0416) cannot be written in ISO-8859-1");

    // Two UTF-16 units, D83D DE00, are reported as one code point.
    const Encoded emoji = encode_for_system(u"x\U0001F600");
    EXPECT_FALSE(emoji.ok);
    EXPECT_EQ(emoji.error,
              "character \"\xf0\x9f\x98\x80\" (U+1F600) cannot be written in ISO-8859-1");
}

// U+0085 is a control character, so the message has no quoted form of it.
TEST(TextEncoding, InvisibleCharactersAreNamedByCodeAlone) {
    EXPECT_EQ(unencodable_message(0x85, "ISO-8859-15"),
              "character U+0085 cannot be written in ISO-8859-15");
}

} // namespace
} // namespace kestovar
