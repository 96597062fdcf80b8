/*
 * Turns UTF-16 text into escaped UTF-8 XML, appended to the caller's string with no state kept
 * between calls. Element text is split by a lookup table into stretches copied as they are and
 * runs sent through the general escaper, which attribute values go through whole. The one-pass
 * variant either appends the entire text or leaves the output at its old length, so a caller can
 * try it first and fall back on the general function, asking separately whether white space must
 * be preserved.
 */
#include "xml_escape.h"

#include "native_path.h"

#include <algorithm>
#include <array>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kestovar {

namespace {

enum class Context { Text, Attribute };

// The context is a template argument, so one switch serves both uses: quotes, tabs and line feeds
// become references in attributes but stay raw in element text.
template <Context C> void append_escaped(std::string& out, std::u16string_view text) {
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t u = text[i];
        switch (u) {
        case u'&':
            out.append("&amp;");
            continue;
        case u'<':
            out.append("&lt;");
            continue;
        case u'>': // also keeps "]]>" out of the text
            out.append("&gt;");
            continue;
        case u'"':
            out.append(C == Context::Attribute ? "&quot;" : "\"");
            continue;
        case u'\t':
            out.append(C == Context::Attribute ? "&#9;" : "\t");
            continue;
        case u'\n':
            out.append(C == Context::Attribute ? "&#10;" : "\n");
            continue;
        case u'\r': // a raw CR would be folded into LF by the parser
            out.append("&#13;");
            continue;
        default:
            break;
        }
        char32_t cp = u;
        if (u < 0x20 || u == 0xFFFE || u == 0xFFFF) {
            cp = 0xFFFD;
        } else if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600. The extra step of i skips the low half, which would otherwise be
                // replaced as unpaired.
                cp = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                ++i;
            } else {
                cp = 0xFFFD;
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            // A low half reached here had no high half before it, since a valid pair is consumed
            // together.
            cp = 0xFFFD;
        }
        append_utf8(out, cp);
    }
}

inline bool is_xml_space(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

} // namespace

// Characters that element content carries as they are: printable ASCII but for & < >.
constexpr auto kPlainText = [] {
    std::array<bool, 128> plain{};
    for (int c = 0x20; c < 0x7F; ++c)
        plain[c] = c != '&' && c != '<' && c != '>';
    return plain;
}();

void append_xml_text(std::string& out, std::u16string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        // Plain characters are copied a bounded stretch at a time; the rest, one by one, by
        // the general rules.
        const std::size_t stretch = std::min<std::size_t>(n - i, 4096);
        const std::size_t old = out.size();
        // Grown first so the loop can write through a raw pointer, then cut back to the k
        // characters really copied. The bound keeps a text with many escapes from growing by its
        // whole remainder each time.
        out.resize(old + stretch);
        char* dst = out.data() + old;
        std::size_t k = 0;
        for (; k < stretch; ++k) {
            const char16_t c = text[i + k];
            if (c >= 0x80 || !kPlainText[c])
                break;
            dst[k] = static_cast<char>(c);
        }
        out.resize(old + k);
        i += k;
        std::size_t end = i;
        // Both halves of a surrogate pair are above 0x7F, so a run never ends between them.
        while (end < n && (text[end] >= 0x80 || !kPlainText[text[end]]))
            ++end;
        append_escaped<Context::Text>(out, text.substr(i, end - i));
        i = end;
    }
}

bool append_plain_xml_text(std::string& out, std::u16string_view text) {
    const std::size_t n = text.size();
    if (n == 0)
        return true;
    if (text.front() == u' ' || text.back() == u' ')
        return false;
    const char16_t* s = text.data();
    const std::size_t old = out.size();
    out.resize(old + n);
    char* dst = out.data() + old;
    std::size_t i = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    const __m128i space = _mm_set1_epi16(0x20);
    const __m128i span = _mm_set1_epi16(0x5E); // 0x20 to 0x7E
    const __m128i amp = _mm_set1_epi16('&');
    const __m128i lt = _mm_set1_epi16('<');
    const __m128i gt = _mm_set1_epi16('>');
    // Eight units at a time, each looked at with the one after it for two spaces in a row.
    for (; i + 8 < n; i += 8) {
        // The loop bound i + 8 < n keeps this second load, one unit further on, inside the text;
        // at least one unit is always left for the loop below.
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 1));
        // Units below 0x20 wrap to large values, so one saturating subtraction tests both ends:
        // 0x7E leaves 0, 0x7F leaves 1.
        const __m128i printable =
            _mm_cmpeq_epi16(_mm_subs_epu16(_mm_sub_epi16(a, space), span), zero);
        __m128i bad = _mm_or_si128(_mm_cmpeq_epi16(a, amp), _mm_cmpeq_epi16(a, lt));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi16(a, gt));
        bad =
            _mm_or_si128(bad, _mm_and_si128(_mm_cmpeq_epi16(a, space), _mm_cmpeq_epi16(b, space)));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi16(printable, zero));
        if (_mm_movemask_epi8(bad) != 0) {
            out.resize(old);
            return false;
        }
        // Packing cannot clamp anything here, as all eight units are known to be at most 0x7E.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(a, a));
    }
#endif
    for (; i < n; ++i) {
        const char16_t c = s[i];
        if (c >= 0x80 || !kPlainText[c] || (c == u' ' && i + 1 < n && s[i + 1] == u' ')) {
            // Drops whatever earlier blocks or units already wrote.
            out.resize(old);
            return false;
        }
        dst[i] = static_cast<char>(c);
    }
    return true;
}

void append_xml_attribute(std::string& out, std::u16string_view text) {
    append_escaped<Context::Attribute>(out, text);
}

bool needs_space_preserve(std::u16string_view text) {
    if (text.empty())
        return false;
    if (is_xml_space(text.front()) || is_xml_space(text.back()))
        return true;
    // Runs of white space inside are collapsed by some readers too.
    for (std::size_t i = 1; i < text.size(); ++i)
        if (is_xml_space(text[i]) && is_xml_space(text[i - 1]))
            return true;
    return false;
}

} // namespace kestovar
