#include "quote.h"

#include "result_lines.h"

#include <QString>

namespace kestovar::cli {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], 0 where none starts (RFC 3629), and its
// code point.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char b = at(0);
    std::size_t n = 0;
    char32_t min = 0;
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4, cp = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((at(k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (at(k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// Control characters (C0, DEL, C1) and the line and paragraph separators: what a terminal
// acts on instead of showing, and what would break a message's line.
bool is_escaped(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

void append_escape(std::string& out, unsigned char byte) {
    switch (byte) {
    case '\a':
        out += "\\a";
        return;
    case '\b':
        out += "\\b";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    case '\v':
        out += "\\v";
        return;
    default:
        out += '\\';
        out += static_cast<char>('0' + (byte >> 6));
        out += static_cast<char>('0' + ((byte >> 3) & 7));
        out += static_cast<char>('0' + (byte & 7));
    }
}

} // namespace

std::string quoted_utf8(std::string_view name) {
    bool quote = false;
    for (std::size_t i = 0; i < name.size() && !quote;) {
        char32_t cp = 0;
        const std::size_t n = utf8_sequence(name, i, cp);
        quote = n == 0 || is_escaped(cp);
        i += n == 0 ? 1 : n;
    }
    if (!quote && !is_blank(QString::fromUtf8(name.data(), static_cast<int>(name.size()))))
        return std::string(name);

    // Plain runs go in '...', escaped runs in $'...' between them; a quote is written '\''.
    std::string out = "'";
    bool escaping = false;
    for (std::size_t i = 0; i < name.size();) {
        char32_t cp = 0;
        const std::size_t n = utf8_sequence(name, i, cp);
        const std::size_t len = n == 0 ? 1 : n;
        if (n == 0 || is_escaped(cp)) {
            if (!escaping)
                out += "'$'";
            escaping = true;
            for (std::size_t k = 0; k < len; ++k)
                append_escape(out, static_cast<unsigned char>(name[i + k]));
        } else if (name[i] == '\'') {
            out += "'\\''"; // ends the run before it, whichever kind, and opens a plain one
            escaping = false;
        } else {
            if (escaping)
                out += "''";
            escaping = false;
            out.append(name.substr(i, len));
        }
        i += len;
    }
    out += '\''; // ends either kind of run
    return out;
}

std::string quoted_name(NativeView name) {
#ifdef _WIN32
    // UTF-16 names: an unpaired surrogate is shown as U+FFFD, as everywhere else.
    return quoted_utf8(display_utf8(name));
#else
    return quoted_utf8(name);
#endif
}

} // namespace kestovar::cli
