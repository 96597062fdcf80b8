#include "text_encoding.h"

#include <cstdio>

namespace kestovar {

std::string unencodable_message(char32_t cp, const std::string& encoding) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(cp));
    std::string shown;
    // Show the character itself unless it is invisible or not a character at all.
    if (cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp < 0xA0) && !(cp >= 0xD800 && cp < 0xE000)) {
        if (cp < 0x80) {
            shown.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            shown.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            shown.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            shown.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            shown.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            shown.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            shown.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            shown.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            shown.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            shown.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    std::string text = "character ";
    if (!shown.empty())
        text += "\"" + shown + "\" (" + hex + ")";
    else
        text += hex;
    return text + " cannot be written in " + encoding;
}

} // namespace kestovar
