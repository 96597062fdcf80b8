#include "text_encoding.h"

#include "native_path.h"

#include <algorithm>
#include <cstdio>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kestovar {

namespace {

std::size_t copy_ascii(std::u16string_view text, char* dst) {
    const char16_t* s = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
#ifdef __SSE2__
    // Sixteen units at a time while none of them is above U+007F.
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 8));
        const __m128i over = _mm_and_si128(_mm_or_si128(a, b), high);
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(over, _mm_setzero_si128())) != 0xFFFF)
            break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(a, b));
    }
#endif
    for (; i < n && s[i] < 0x80; ++i)
        dst[i] = static_cast<char>(s[i]);
    return i;
}

} // namespace

std::size_t append_ascii(std::string& out, std::u16string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // Room for a bounded stretch at a time, so that text full of non-ASCII characters
        // does not zero the same bytes over and over.
        const std::size_t stretch = std::min<std::size_t>(text.size() - done, 4096);
        const std::size_t old = out.size();
        out.resize(old + stretch);
        const std::size_t ascii = copy_ascii(text.substr(done, stretch), out.data() + old);
        out.resize(old + ascii);
        done += ascii;
        if (ascii < stretch)
            break;
    }
    return done;
}

void append_utf8_text(std::string& out, std::u16string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        i += append_ascii(out, text.substr(i));
        // Then the non-ASCII characters up to the next ASCII one.
        while (i < n && text[i] >= 0x80) {
            char32_t cp = text[i];
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 &&
                text[i + 1] <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                ++i;
            } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                cp = 0xFFFD;
            }
            append_utf8(out, cp);
            ++i;
        }
    }
}

Encoded encode_for_system(std::u16string_view text) {
    Encoded out;
    SystemEncoder encoder;
    out.bytes.reserve(text.size());
    out.ok = encoder.append(out.bytes, text);
    if (!out.ok) {
        out.bytes.clear();
        out.error = encoder.error();
    }
    return out;
}

std::string unencodable_message(char32_t cp, const std::string& encoding) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(cp));
    std::string shown;
    // Show the character itself unless it is invisible or not a character at all.
    if (cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp < 0xA0) && !(cp >= 0xD800 && cp < 0xE000))
        append_utf8(shown, cp);
    std::string text = "character ";
    if (!shown.empty())
        text += "\"" + shown + "\" (" + hex + ")";
    else
        text += hex;
    return text + " cannot be written in " + encoding;
}

} // namespace kestovar
