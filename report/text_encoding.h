#pragma once

#include <string>
#include <string_view>

namespace kestovar {

// The platform's native line end for text files.
#ifdef _WIN32
inline constexpr std::u16string_view kNativeLineEnd = u"\r\n";
#else
inline constexpr std::u16string_view kNativeLineEnd = u"\n";
#endif

struct Encoded {
    bool ok = false;
    std::string bytes;
    std::string error; // which character cannot be written in which encoding (UTF-8 text)
};

// Encodes text in the system's default text encoding: the locale's codeset on POSIX (the
// plain C locale counting as UTF-8), the ANSI code page on Windows, with no best-fit
// substitution: a character the encoding cannot hold is a failure, never a '?'.
Encoded encode_for_system(std::u16string_view text);

// The name of that encoding, as the system gives it.
std::string system_encoding_name();

// "character "Ж" (U+0416) cannot be written in ISO-8859-1"
std::string unencodable_message(char32_t code_point, const std::string& encoding);

} // namespace kestovar
