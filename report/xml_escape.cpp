#include "xml_escape.h"

#include "native_path.h"

namespace kestovar {

namespace {

enum class Context { Text, Attribute };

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
                cp = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                ++i;
            } else {
                cp = 0xFFFD;
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            cp = 0xFFFD;
        }
        append_utf8(out, cp);
    }
}

inline bool is_xml_space(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

} // namespace

void append_xml_text(std::string& out, std::u16string_view text) {
    append_escaped<Context::Text>(out, text);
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
