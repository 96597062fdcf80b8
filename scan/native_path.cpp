/*
 * Measures, converts and joins paths, with one half compiled for Windows (UTF-16 units) and one
 * for POSIX (bytes). Both halves follow one rule for ill-formed input: each stray unit or byte
 * counts as one character and is shown as U+FFFD. The length from path_length() and the text from
 * the append_display functions therefore agree, and a change to one walk over the text needs the
 * same change in the others. On POSIX, utf8_sequence() alone decides what is well-formed, and
 * ASCII runs take a shortcut around it.
 */
#include "native_path.h"

#include <cstring>

namespace kestovar {

namespace {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the byte there does
// not start one (RFC 3629: no overlongs, no surrogates, nothing above U+10FFFF).
inline std::size_t utf8_sequence(const unsigned char* s, std::size_t i, std::size_t n) {
    const unsigned char b = s[i];
    if (b < 0x80)
        return 1;
    // The bounds test comes first, so a sequence cut off by the end of the text fails here instead
    // of reading past it.
    auto cont = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (b >= 0xC2 && b <= 0xDF)
        return cont(1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        if (!cont(1) || !cont(2))
            return 0;
        const unsigned char b1 = s[i + 1];
        if (b == 0xE0 && b1 < 0xA0)
            return 0; // overlong
        if (b == 0xED && b1 >= 0xA0)
            return 0; // surrogate
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3))
            return 0;
        const unsigned char b1 = s[i + 1];
        if (b == 0xF0 && b1 < 0x90)
            return 0; // overlong
        if (b == 0xF4 && b1 >= 0x90)
            return 0; // above U+10FFFF
        return 4;
    }
    // What is left is a continuation byte without a lead (80 to BF), C0, C1, or F5 and above. None
    // of these can start a sequence.
    return 0;
}

inline bool is_high(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
inline bool is_low(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

} // namespace

#ifdef _WIN32

// A surrogate pair advances i twice but count once, so a name of three units holding one pair and
// one letter has length 2. A lone surrogate falls through and counts as one.
std::uint64_t path_length(NativeView text) {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i, ++count) {
        if (is_high(text[i]) && i + 1 < text.size() && is_low(text[i + 1]))
            ++i;
    }
    return count;
}

void append_display_text(std::u16string& out, NativeView text) {
    // Units map one to one; only unpaired surrogates change.
    const std::size_t start = out.size();
    // The size is fixed here because each unit of text gives exactly one unit of output; both the
    // pair branch and the U+FFFD branch keep to that.
    out.resize(start + text.size());
    char16_t* d = out.data() + start;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = static_cast<char16_t>(text[i]);
        if (u < 0xD800 || u > 0xDFFF) {
            d[i] = u;
        } else if (is_high(u) && i + 1 < text.size() &&
                   is_low(static_cast<char16_t>(text[i + 1]))) {
            d[i] = u;
            d[i + 1] = static_cast<char16_t>(text[i + 1]);
            ++i;
        } else {
            d[i] = u'\uFFFD';
        }
    }
}

void append_display_utf8(std::string& out, NativeView text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = static_cast<char16_t>(text[i]);
        if (is_high(u) && i + 1 < text.size() && is_low(static_cast<char16_t>(text[i + 1]))) {
            // Each half carries ten bits above its base: D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = U+1F600.
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (is_high(u) || is_low(u)) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
}

// Pairs are copied as two units and lone surrogates replaced, so the result is well-formed UTF-16
// even when the typed text was not.
NativeString native_from_utf16(std::u16string_view text) {
    NativeString out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (is_high(u) && i + 1 < text.size() && is_low(text[i + 1])) {
            out.push_back(static_cast<wchar_t>(u));
            out.push_back(static_cast<wchar_t>(text[++i]));
        } else if (is_high(u) || is_low(u)) {
            out.push_back(L'\uFFFD');
        } else {
            out.push_back(static_cast<wchar_t>(u));
        }
    }
    return out;
}

bool needs_separator(NativeView root) {
    if (root.empty())
        return true;
    const wchar_t last = root.back();
    if (last == L'/' || last == L'\\')
        return false;
    // "C:" plus "x" must become "C:x", relative to the drive's current folder; a separator would
    // turn it into a path from the root. Only a two-character root with an ASCII letter qualifies.
    const bool bare_drive =
        root.size() == 2 && root[1] == L':' &&
        ((root[0] >= L'A' && root[0] <= L'Z') || (root[0] >= L'a' && root[0] <= L'z'));
    return !bare_drive;
}

#else

namespace {

// Whether the 8 bytes at s are all ASCII.
inline bool ascii8(const unsigned char* s) {
    // memcpy lets the word be loaded from any address, as s need not be aligned. The test looks at
    // the top bit of each byte, so byte order does not matter.
    std::uint64_t word;
    std::memcpy(&word, s, sizeof word);
    return (word & 0x8080808080808080ull) == 0;
}

// Whether all n bytes at s are ASCII: 32 bytes a turn, with one test per turn.
inline bool all_ascii(const unsigned char* s, std::size_t n) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        std::uint64_t w[4];
        std::memcpy(w, s + i, sizeof w);
        if (((w[0] | w[1] | w[2] | w[3]) & kHigh) != 0)
            return false;
    }
    // The tail of up to 31 bytes is gathered into one word and tested once. Single bytes land in
    // the lowest byte of acc, whose top bit is also in kHigh.
    std::uint64_t acc = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s + i, sizeof word);
        acc |= word;
    }
    for (; i < n; ++i)
        acc |= s[i];
    return (acc & kHigh) == 0;
}

} // namespace

std::uint64_t path_length(NativeView text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if (all_ascii(s, n))
        return n; // most names, and most paths
    std::uint64_t count = 0;
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs dominate real paths; take them eight bytes at a time.
        while (i + 8 <= n && ascii8(s + i)) {
            i += 8;
            count += 8;
        }
        if (i == n)
            break;
        if (s[i] < 0x80) {
            ++i;
        } else {
            const std::size_t len = utf8_sequence(s, i, n);
            // An ill-formed byte moves on by one, never by the length its lead byte promised. E2
            // 82 41 gives 3: E2 lacks its second continuation byte, 82 cannot start a sequence,
            // and 41 is "A".
            i += len ? len : 1;
        }
        ++count;
    }
    return count;
}

void append_display_text(std::u16string& out, NativeView text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // Never more UTF-16 units than bytes: one buffer, written through a pointer, cut to size.
    const std::size_t start = out.size();
    // The worst case is one unit per byte, for ASCII and for ill-formed bytes; a four-byte
    // sequence needs only two units. Writing through d therefore cannot pass the end.
    out.resize(start + n);
    char16_t* const begin = out.data() + start;
    char16_t* d = begin;
    std::size_t i = 0;
    while (i < n) {
        while (i + 8 <= n && ascii8(s + i)) {
            for (std::size_t k = 0; k < 8; ++k)
                d[k] = s[i + k];
            d += 8;
            i += 8;
        }
        if (i == n)
            break;
        const unsigned char b = s[i];
        if (b < 0x80) {
            *d++ = b;
            ++i;
            continue;
        }
        // From here on utf8_sequence() has checked that the continuation bytes exist, so the cases
        // below read s[i + 1] to s[i + 3] without bounds tests of their own.
        const std::size_t len = utf8_sequence(s, i, n);
        char32_t cp = 0;
        switch (len) {
        case 0:
            *d++ = u'\uFFFD';
            ++i;
            continue;
        case 2:
            cp = ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
            break;
        case 3:
            cp = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            break;
        default:
            cp = ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
                 (s[i + 3] & 0x3F);
            break;
        }
        if (cp < 0x10000) {
            *d++ = static_cast<char16_t>(cp);
        } else {
            // Code points above U+FFFF are split into a pair: U+1F600 leaves 0xF600, whose upper
            // ten bits give D83D and lower ten DE00.
            cp -= 0x10000;
            *d++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *d++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        }
        i += len;
    }
    out.resize(start + static_cast<std::size_t>(d - begin));
}

void append_display_utf8(std::string& out, NativeView text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if (all_ascii(s, n)) {
        out.append(text);
        return;
    }
    std::size_t i = 0;
    while (i < n) {
        // Copy the longest well-formed run in one go; only ill-formed bytes are replaced.
        std::size_t run = i;
        while (run < n) {
            // Eight ASCII bytes at a time.
            std::uint64_t word;
            // The length test guards the memcpy, and the comma expression loads the word before
            // testing it.
            if (run + 8 <= n &&
                (std::memcpy(&word, s + run, 8), (word & 0x8080808080808080u) == 0)) {
                run += 8;
                continue;
            }
            if (s[run] < 0x80) {
                ++run;
                continue;
            }
            const std::size_t len = utf8_sequence(s, run, n);
            if (len == 0)
                break;
            run += len;
        }
        // run stops at an ill-formed byte or at the end, so this may append nothing, for example
        // when two bad bytes stand side by side.
        out.append(text.data() + i, run - i);
        if (run == n)
            break;
        out.append("\xEF\xBF\xBD");
        // Only the one bad byte is skipped; the bytes after it are judged afresh, which keeps one
        // U+FFFD per ill-formed byte as in append_display_text().
        i = run + 1;
    }
}

NativeString native_from_utf16(std::u16string_view text) {
    NativeString out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (is_high(text[i]) && i + 1 < text.size() && is_low(text[i + 1])) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (is_high(text[i]) || is_low(text[i])) {
            cp = 0xFFFD;
        }
        append_utf8(out, cp);
    }
    return out;
}

bool needs_separator(NativeView root) {
    return root.empty() || root.back() != '/';
}

#endif

// The range of cp picks one to four bytes, with six bits in each continuation byte: U+20AC becomes
// E2 82 AC. Nothing is checked here, so callers replace lone surrogates with U+FFFD before they
// call.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::u16string display_text(NativeView text) {
    std::u16string out;
    out.reserve(text.size());
    append_display_text(out, text);
    return out;
}

} // namespace kestovar
