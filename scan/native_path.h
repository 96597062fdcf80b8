#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestovar {

// Paths are kept as the system gives them: bytes on POSIX, UTF-16 units on Windows.
#ifdef _WIN32
using NativeChar = wchar_t;
#else
using NativeChar = char;
#endif
using NativeString = std::basic_string<NativeChar>;
using NativeView = std::basic_string_view<NativeChar>;

// Path length in characters: Unicode code points. A byte (POSIX) or UTF-16 unit (Windows)
// that is not part of a well-formed sequence counts as one character.
std::uint64_t path_length(NativeView text);

// The text shown for a native path, as UTF-16. Each ill-formed byte or unpaired surrogate
// becomes U+FFFD, so the shown text has exactly path_length() characters.
std::u16string display_text(NativeView text);
void append_display_text(std::u16string& out, NativeView text);
// The same shown text as UTF-8. On POSIX well-formed bytes are copied as they are.
void append_display_utf8(std::string& out, NativeView text);
inline std::string display_utf8(NativeView text) {
    std::string out;
    append_display_utf8(out, text);
    return out;
}

// The reverse direction, for folder lines typed by the user: UTF-16 to native.
// Unpaired surrogates become U+FFFD.
NativeString native_from_utf16(std::u16string_view text);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// Joins root and name by the platform's rules: the separator is left out where root
// already ends in one (and, on Windows, where root is a bare drive such as "C:").
bool needs_separator(NativeView root);
inline constexpr NativeChar kSeparator =
#ifdef _WIN32
    L'\\';
#else
    '/';
#endif

} // namespace kestovar
