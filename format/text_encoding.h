#pragma once

#include <memory>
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

// The same, piece after piece into one buffer, for texts too large to convert twice. ASCII
// runs are copied in bulk; every encoding that the system offers as a default holds ASCII as
// ASCII.
class SystemEncoder {
  public:
    SystemEncoder();
    ~SystemEncoder();
    SystemEncoder(const SystemEncoder&) = delete;
    SystemEncoder& operator=(const SystemEncoder&) = delete;

    // Appends text to out. False when a character has no place in the encoding (or the
    // encoding cannot be used): error() then names it, and out is left with a partial piece.
    bool append(std::string& out, std::u16string_view text);
    const std::string& error() const { return error_; }

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::string error_;
};

// Appends the leading ASCII units of text (below U+0080) to out, one byte each; returns how
// many it appended.
std::size_t append_ascii(std::string& out, std::u16string_view text);

// Appends text as UTF-8; unpaired surrogates become U+FFFD.
void append_utf8_text(std::string& out, std::u16string_view text);

// The name of that encoding, as the system gives it.
std::string system_encoding_name();

// "character "Ж" (U+0416) cannot be written in ISO-8859-1"
std::string unencodable_message(char32_t code_point, const std::string& encoding);

} // namespace kestovar
