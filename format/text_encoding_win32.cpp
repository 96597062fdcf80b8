/*
 * Encodes UTF-16 text into the active Windows code page, which State reads once per encoder.
 * Append hands everything to the UTF-8 routine when that is the code page; otherwise it copies
 * ASCII runs directly and sends the runs between them through to_code_page. Where a run is
 * refused, it is tried again one character at a time, to find which character the error should
 * name.
 */
#include "text_encoding.h"

#include <windows.h>

#include <algorithm>

namespace kestovar {

namespace {

// Converts with no best-fit mapping; false when a character has no place in the code page.
bool to_code_page(UINT cp, std::u16string_view text, std::string& out) {
    const auto* w = reinterpret_cast<const wchar_t*>(text.data());
    const int n = static_cast<int>(text.size());
    // WideCharToMultiByte returns 0 both for an empty input and for a failure, so empty text is
    // settled here.
    if (n == 0) {
        out.clear();
        return true;
    }
    BOOL used_default = FALSE;
    // The first call only measures, but it already reports a replaced character, so out is
    // untouched on that failure.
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

struct SystemEncoder::State {
    UINT cp = GetACP();
};

SystemEncoder::SystemEncoder() : state_(std::make_unique<State>()) {}

SystemEncoder::~SystemEncoder() = default;

bool SystemEncoder::append(std::string& out, std::u16string_view text) {
    const UINT cp = state_->cp;
    if (cp == CP_UTF8) {
        // UTF-8 holds every character.
        append_utf8_text(out, text);
        return true;
    }
    std::string scratch;
    std::size_t i = 0;
    while (i < text.size()) {
        i += append_ascii(out, text.substr(i));
        std::size_t end = i;
        while (end < text.size() && text[end] >= 0x80)
            ++end;
        if (end == i)
            continue;
        const std::u16string_view run = text.substr(i, end - i);
        if (to_code_page(cp, run, scratch)) {
            out += scratch;
            i = end;
            continue;
        }
        // Name the first character that does not fit.
        for (std::size_t k = 0; k < run.size(); ++k) {
            // A surrogate pair is one character, so its two units must be tested together.
            std::size_t len = 1;
            if (run[k] >= 0xD800 && run[k] <= 0xDBFF && k + 1 < run.size() &&
                run[k + 1] >= 0xDC00 && run[k + 1] <= 0xDFFF)
                len = 2;
            if (!to_code_page(cp, run.substr(k, len), scratch)) {
                const char32_t code =
                    len == 2 ? 0x10000 + ((run[k] - 0xD800) << 10) + (run[k + 1] - 0xDC00) : run[k];
                error_ = unencodable_message(code, system_encoding_name());
                return false;
            }
            k += len - 1;
        }
        // Reached when every character fits alone though the run as a whole did not.
        error_ = "the text cannot be written in " + system_encoding_name();
        return false;
    }
    return true;
}

} // namespace kestovar
