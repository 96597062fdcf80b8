#include "text_encoding.h"

#include <windows.h>

namespace kestovar {

namespace {

// Converts with no best-fit mapping; false when a character has no place in the code page.
bool to_code_page(UINT cp, std::u16string_view text, std::string& out) {
    const auto* w = reinterpret_cast<const wchar_t*>(text.data());
    const int n = static_cast<int>(text.size());
    if (n == 0) {
        out.clear();
        return true;
    }
    BOOL used_default = FALSE;
    const int bytes =
        WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, w, n, nullptr, 0, nullptr, &used_default);
    if (bytes == 0 || used_default)
        return false;
    out.resize(static_cast<std::size_t>(bytes));
    WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, w, n, out.data(), bytes, nullptr, &used_default);
    return !used_default;
}

} // namespace

std::string system_encoding_name() {
    return "code page " + std::to_string(GetACP());
}

Encoded encode_for_system(std::u16string_view text) {
    Encoded out;
    const UINT cp = GetACP();
    if (cp == CP_UTF8) {
        // UTF-8 holds every character; convert without the no-best-fit flag it refuses.
        const int bytes =
            WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const wchar_t*>(text.data()),
                                static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
        out.bytes.resize(static_cast<std::size_t>(bytes));
        WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const wchar_t*>(text.data()),
                            static_cast<int>(text.size()), out.bytes.data(), bytes, nullptr,
                            nullptr);
        out.ok = true;
        return out;
    }
    if (to_code_page(cp, text, out.bytes)) {
        out.ok = true;
        return out;
    }
    out.bytes.clear();
    // Name the first character that does not fit.
    std::string scratch;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::size_t len = 1;
        if (text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() &&
            text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            len = 2;
        if (!to_code_page(cp, text.substr(i, len), scratch)) {
            const char32_t code =
                len == 2 ? 0x10000 + ((text[i] - 0xD800) << 10) + (text[i + 1] - 0xDC00) : text[i];
            out.error = unencodable_message(code, system_encoding_name());
            return out;
        }
        i += len - 1;
    }
    out.error = "the text cannot be written in " + system_encoding_name();
    return out;
}

} // namespace kestovar
