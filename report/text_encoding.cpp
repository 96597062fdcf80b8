#include "text_encoding.h"

#include "native_path.h"

#include <cstdio>

namespace kestovar {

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
