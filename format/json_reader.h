#pragma once

// Reading the JSON Lines that kestovar-scan writes: one JSON object a line. Objects are read
// member by member at their top level; a value is checked as it is passed, nested ones too, so
// that a line cut short or garbled is told apart from a well-formed one, but only what the
// reader asks for is decoded.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestovar {

struct JsonValue {
    enum Kind : unsigned char { String, Number, True, False, Null, Array, Object };
    Kind kind = Null;
    std::string_view text; // as written: a string with its quotes, an array with its brackets
    // A string as read by the readers below: false where it holds no escape, so that its
    // value is what lies between its quotes.
    bool escapes = true;
};

// What a \u escape of half a surrogate pair, with no other half, stands for: U+FFFD, as shown
// text has it, or nothing at all where a name must come back exactly (the string is refused).
enum class LoneSurrogate : unsigned char { Replace, Refuse };

// The JSON string that starts at text[pos], just after its opening quote, decoded to UTF-8;
// pos then lies after the closing quote.
bool read_json_string(std::string_view text, std::size_t& pos, std::string& out,
                      LoneSurrogate lone = LoneSurrogate::Replace);
// A string value, decoded; false for any other kind.
bool json_string_value(const JsonValue& value, std::string& out);
// A number value that is a whole number from 0 up within 64 bits.
bool json_uint_value(const JsonValue& value, std::uint64_t& out);
// A line as an error message quotes it: its first 60 bytes, cut at a character, in quotes,
// without the white space at its end; or "an empty line".
std::string quoted_line(std::string_view line);
// Standard base64, with or without its padding.
bool decode_base64(std::string_view text, std::string& out);

// The members of one JSON object, in order. White space around the object is allowed; anything
// else after it is an error.
class JsonObjectReader {
  public:
    explicit JsonObjectReader(std::string_view text);
    // The next member. False at the end, and where the text is no well-formed object: then
    // error() says what is wrong, and where.
    bool next(std::string& key, JsonValue& value);
    const std::string& error() const { return error_; }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
    bool started_ = false, done_ = false;
    std::string error_;
};

// The elements of an array value, in order; the same for errors.
class JsonArrayReader {
  public:
    explicit JsonArrayReader(std::string_view text);
    bool next(JsonValue& value);
    const std::string& error() const { return error_; }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
    bool started_ = false, done_ = false;
    std::string error_;
};

} // namespace kestovar
