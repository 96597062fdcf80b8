#include "rule_formats.h"

#include <gtest/gtest.h>

#include <string>

namespace kestovar {
namespace {

// A CSV field needs quotes for a comma, a quote, a CR or an LF at any place of a word and of the
// tail after the last whole word, and for no other byte.
TEST(CsvField, NeedsQuotesForTheFourBytesAtEveryPlaceAndNoOther) {
    for (const std::size_t size :
         {std::size_t(1), std::size_t(8), std::size_t(13), std::size_t(16)}) {
        for (std::size_t at = 0; at < size; ++at) {
            std::string text(size, 'a');
            for (int b = 0; b < 256; ++b) {
                text[at] = static_cast<char>(b);
                EXPECT_EQ(csv_needs_quotes(text), b == ',' || b == '"' || b == '\r' || b == '\n')
                    << "byte " << b << " at " << at << " of " << size;
            }
        }
    }
    EXPECT_FALSE(csv_needs_quotes(""));
    std::string field;
    append_csv_field(field, "/d/a \"b\", c");
    EXPECT_EQ(field, "\"/d/a \"\"b\"\", c\"");
}

} // namespace
} // namespace kestovar
