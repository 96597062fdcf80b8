/*
 * Builds a number from decimal digits one code point at a time, refusing the whole text at the
 * first other character.
 */
#include "threshold.h"

#include <QChar>
#include <limits>

namespace kestovar {

std::optional<std::uint64_t> parse_threshold(const QString& text) {
    if (text.isEmpty())
        return std::nullopt;
    // With 1844674407370955161 read so far, a 5 still fits and gives exactly kMax, while a 6
    // saturates.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        char32_t cp = text[i].unicode();
        // Digits beyond U+FFFF take two UTF-16 units, so the pair is joined before it is
        // classified.
        if (QChar::isHighSurrogate(cp)) {
            if (i + 1 >= n || !text[i + 1].isLowSurrogate())
                return std::nullopt;
            cp = QChar::surrogateToUcs4(text[i].unicode(), text[i + 1].unicode());
            ++i;
        } else if (QChar::isLowSurrogate(cp)) {
            return std::nullopt;
        }
        if (QChar::category(cp) != QChar::Number_DecimalDigit)
            return std::nullopt;
        const int digit = QChar::digitValue(cp);
        if (digit < 0 || digit > 9)
            return std::nullopt;
        // Saturate: once past 64 bits the value is beyond every path length.
        if (value > (kMax - static_cast<std::uint64_t>(digit)) / 10)
            value = kMax;
        else
            value = value * 10 + static_cast<std::uint64_t>(digit);
    }
    // Digits after saturation leave kMax in place but are still checked.
    return value;
}

} // namespace kestovar
