/*
 * Checks how UTF-16 text becomes bytes in the encoding of the current locale, and how a character
 * that encoding lacks is reported. The one-call form returns bytes or an error, while
 * SystemEncoder appends piece after piece to the caller's string and returns false on failure.
 * UTF-8 output is also compared with a second converter on random text.
 */
#include "fixture_tree.h"
#include "native_path.h"
#include "text_encoding.h"

#include <gtest/gtest.h>

#include <clocale>
#include <random>

namespace kestovar {
namespace {

TEST(TextEncoding, PlainCLocaleCountsAsUtf8) {
    // Copied, because a later setlocale call may overwrite the string it returned.
    const std::string old = std::setlocale(LC_CTYPE, nullptr);
    std::setlocale(LC_CTYPE, "C");
    const Encoded e = encode_for_system(u"caf\u00e9 \U0001F600\n");
    // Put back before the assertions: a failing ASSERT_TRUE leaves the test at once, and the
    // locale is shared by the whole process.
    std::setlocale(LC_CTYPE, old.c_str());
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.bytes, "caf\xc3\xa9 \xf0\x9f\x98\x80\n");
}

TEST(TextEncoding, Latin1LocaleEncodesWhatItHoldsAndNamesWhatItCannot) {
    testing::TempTree t;
    testing::LocaleScope latin1(t, "en_US", "ISO-8859-1");
    ASSERT_TRUE(latin1.ok()) << "could not compile or load en_US.ISO-8859-1";
    EXPECT_EQ(system_encoding_name(), "ISO-8859-1");

    const Encoded fine = encode_for_system(u"caf\u00e9 \u00ff\n");
    ASSERT_TRUE(fine.ok) << fine.error;
    EXPECT_EQ(fine.bytes, "caf\xe9 \xff\n");

    // The text before the bad character could be encoded, yet no partial bytes come back.
    const Encoded bad = encode_for_system(u"ok\n/home/\u0416ournal\n");
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.bytes.empty());
    EXPECT_EQ(bad.error, "character \"\xd0\x96\" (U+0416) cannot be written in ISO-8859-1");

    // A surrogate pair is named as one character: D83D DE00 gives U+1F600.
    const Encoded emoji = encode_for_system(u"x\U0001F600");
    EXPECT_FALSE(emoji.ok);
    EXPECT_EQ(emoji.error,
              "character \"\xf0\x9f\x98\x80\" (U+1F600) cannot be written in ISO-8859-1");
}

// The bulk converter against the one that takes a character at a time, on texts that mix
// ASCII runs of every length with other characters, pairs and lone surrogates.
TEST(TextEncoding, BulkUtf8MatchesCharacterByCharacter) {
    std::mt19937 random(7);
    // D83D and DE00 form a pair only when the ASCII run between them is empty; 7F and 80 sit on
    // either side of the step from one UTF-8 byte to two.
    const std::u16string others = {0xe9, 0x416, 0x20ac, 0xd83d, 0xde00, 0xd800, 0xdc00, 0x7f, 0x80};
    for (int round = 0; round < 2000; ++round) {
        std::u16string text;
        const int pieces = static_cast<int>(random() % 8);
        for (int p = 0; p < pieces; ++p) {
            text.append(random() % 40, static_cast<char16_t>(u'a' + random() % 26));
            text.push_back(others[random() % others.size()]);
        }
        // Existing content must survive, as the converter appends.
        std::string bulk = "prefix";
        append_utf8_text(bulk, text);
        ASSERT_EQ(bulk, "prefix" + native_from_utf16(text)) << round;
    }
    std::string big;
    append_utf8_text(big, std::u16string(100000, u'x') + u"\u00e9");
    EXPECT_EQ(big, std::string(100000, 'x') + "\xc3\xa9");
}

TEST(TextEncoding, Latin1EncoderTakesPieceAfterPiece) {
    testing::TempTree t;
    testing::LocaleScope latin1(t, "en_US", "ISO-8859-1");
    ASSERT_TRUE(latin1.ok()) << "could not compile or load en_US.ISO-8859-1";
    SystemEncoder encoder;
    std::string out;
    EXPECT_TRUE(encoder.append(out, std::u16string(40, u'a') + u"\u00e9\u00ff b"));
    // Adds one byte, E9, after the 44 of the first piece.
    EXPECT_TRUE(encoder.append(out, u"\u00e9"));
    EXPECT_EQ(out, std::string(40, 'a') + "\xe9\xff b\xe9");
    EXPECT_FALSE(encoder.append(out, u"ok \u20ac"));
    EXPECT_EQ(encoder.error(),
              "character \"\xe2\x82\xac\" (U+20AC) cannot be written in ISO-8859-1");
}

TEST(TextEncoding, InvisibleCharactersAreNamedByCodeAlone) {
    // U+0085 is a control character, so the message leaves out the quoted form.
    EXPECT_EQ(unencodable_message(0x85, "ISO-8859-15"),
              "character U+0085 cannot be written in ISO-8859-15");
}

} // namespace
} // namespace kestovar
