/*
 * Checks and decodes JSON text one member or element at a time. Both readers' next() run
 * next_item, which moves the position the reader holds, and skip_value passes each value,
 * recording only its kind and its slice of the text. Decoding comes later, when that slice goes to
 * json_string_value or json_uint_value, or a nested object or array gets a reader of its own. The
 * slices are views into the caller's text, which must therefore outlive readers and values alike.
 * quoted_line and decode_base64 work on their own and share no state with the readers.
 */
#include "json_reader.h"

#include "native_path.h"

#include <cstring>

namespace kestovar {

namespace {

// Deeper nesting than any record of ours has is refused, so that no line can exhaust the stack.
constexpr int kMaxDepth = 32;

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Leaves `at` alone, so a caller steps over the four digits itself once this gives true. "00e9"
// gives 0xE9; on failure `value` may hold the digits read so far.
bool hex4(std::string_view s, std::size_t at, char32_t& value) {
    if (at + 4 > s.size())
        return false;
    value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int d = hex_digit(s[at + k]);
        if (d < 0)
            return false;
        value = value * 16 + static_cast<char32_t>(d);
    }
    return true;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void skip_space(std::string_view s, std::size_t& pos) {
    while (pos < s.size() && is_space(s[pos]))
        ++pos;
}

// The next quote or backslash at or after `pos`, or s.size(): found with memchr, since a
// path runs long between them.
std::size_t next_special(std::string_view s, std::size_t pos) {
    // `pos` must not exceed s.size(), or the unsigned subtraction below would wrap.
    const char* begin = s.data() + pos;
    const std::size_t n = s.size() - pos;
    const void* quote = std::memchr(begin, '"', n);
    const std::size_t until = quote ? static_cast<const char*>(quote) - begin : n;
    // Searched only as far as the quote, so whichever of the two comes first wins and the text
    // after the string is not scanned again.
    const void* backslash = std::memchr(begin, '\\', until);
    return pos + (backslash ? static_cast<const char*>(backslash) - begin : until);
}

// Passes the string whose opening quote lies just before s[pos], checking its escapes; tells
// whether it has any.
bool skip_string(std::string_view s, std::size_t& pos, bool* escapes = nullptr) {
    if (escapes != nullptr)
        *escapes = false;
    for (;;) {
        pos = next_special(s, pos);
        if (pos >= s.size())
            return false;
        // Steps past the quote or the backslash alike; from here on it was a backslash, and s[pos]
        // is the character it escapes.
        if (s[pos++] == '"')
            return true;
        if (escapes != nullptr)
            *escapes = true;
        if (pos >= s.size())
            return false;
        const char e = s[pos++];
        if (e == 'u') {
            char32_t ignored;
            // Only the digits are checked here. Whether surrogates pair up is left to
            // read_json_string, where the caller chooses between replacing and refusing.
            if (!hex4(s, pos, ignored))
                return false;
            pos += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
            return false;
        }
    }
}

bool skip_digits(std::string_view s, std::size_t& pos) {
    const std::size_t from = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')
        ++pos;
    return pos > from;
}

bool skip_number(std::string_view s, std::size_t& pos) {
    if (pos < s.size() && s[pos] == '-')
        ++pos;
    // A leading zero stands alone: of "012" only the "0" is passed, and the caller then refuses
    // the "1" for want of a separator.
    if (pos < s.size() && s[pos] == '0')
        ++pos;
    else if (!skip_digits(s, pos))
        return false;
    // The increment passes the point before digits are asked for, so "1." is refused.
    if (pos < s.size() && s[pos] == '.' && !skip_digits(s, ++pos))
        return false;
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
        ++pos;
        if (pos < s.size() && (s[pos] == '+' || s[pos] == '-'))
            ++pos;
        if (!skip_digits(s, pos))
            return false;
    }
    return true;
}

// Passes one value at s[pos] (white space before it skipped), telling its kind and text.
bool skip_value(std::string_view s, std::size_t& pos, JsonValue& value, int depth) {
    skip_space(s, pos);
    // The readers start at depth 1, so 32 values may lie one within another and the 33rd is
    // refused.
    if (pos >= s.size() || depth > kMaxDepth)
        return false;
    const std::size_t from = pos;
    const char c = s[pos];
    bool ok = true;
    // Only skip_string can turn this to false; for other kinds it means nothing.
    value.escapes = true;
    if (c == '"') {
        value.kind = JsonValue::String;
        ++pos;
        ok = skip_string(s, pos, &value.escapes);
    } else if (c == '{' || c == '[') {
        const char close = c == '{' ? '}' : ']';
        value.kind = c == '{' ? JsonValue::Object : JsonValue::Array;
        ++pos;
        skip_space(s, pos);
        if (pos < s.size() && s[pos] == close) {
            ++pos;
        } else {
            // Used again for every nested value and then dropped: the nested text is checked, but
            // the caller gets only the outer slice.
            JsonValue inner;
            for (;;) {
                if (c == '{') {
                    skip_space(s, pos);
                    if (pos >= s.size() || s[pos] != '"' || !skip_string(s, ++pos))
                        return false;
                    skip_space(s, pos);
                    if (pos >= s.size() || s[pos++] != ':')
                        return false;
                }
                // After a comma the loop comes back here and needs another value, so "[1,]" fails
                // at the bracket.
                if (!skip_value(s, pos, inner, depth + 1))
                    return false;
                skip_space(s, pos);
                if (pos >= s.size())
                    return false;
                if (s[pos] == close) {
                    ++pos;
                    break;
                }
                if (s[pos++] != ',')
                    return false;
            }
        }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
        value.kind = JsonValue::Number;
        ok = skip_number(s, pos);
    } else {
        static constexpr std::pair<std::string_view, JsonValue::Kind> kLiterals[] = {
            {"true", JsonValue::True}, {"false", JsonValue::False}, {"null", JsonValue::Null}};
        ok = false;
        // Matches only the start of the text; letters left over, as in "truex", are refused by
        // whoever looks for the next separator.
        for (const auto& [word, kind] : kLiterals)
            if (s.substr(pos, word.size()) == word) {
                value.kind = kind;
                pos += word.size();
                ok = true;
                break;
            }
    }
    // Reached after a failed string, number or word too, but not after the early returns above, so
    // `value` counts only when the result is true.
    value.text = s.substr(from, pos - from);
    return ok;
}

std::string at_byte(std::size_t pos) {
    return " at byte " + std::to_string(pos + 1);
}

// The member or element loop shared by objects and arrays: past the opening bracket, then
// past each separator, up to the closing bracket, then nothing but white space.
template <typename Each>
bool next_item(std::string_view text, std::size_t& pos, bool& started, bool& done,
               std::string& error, char open, char close, const char* what, Each each) {
    // Once ended or failed, a reader stays so: later calls give false and keep the first error.
    if (done)
        return false;
    // Reports `pos` as it stands, which is where checking stopped and not necessarily where the
    // faulty item began.
    auto fail = [&](const std::string& why) {
        done = true;
        error = why + at_byte(pos);
        return false;
    };
    skip_space(text, pos);
    if (!started) {
        started = true;
        if (pos >= text.size() || text[pos] != open)
            return fail(std::string("no JSON ") + what);
        ++pos;
        skip_space(text, pos);
        if (pos < text.size() && text[pos] == close) {
            ++pos;
            goto end;
        }
    } else {
        if (pos >= text.size())
            return fail(std::string("the ") + what + " is cut short");
        if (text[pos] == close) {
            ++pos;
            goto end;
        }
        if (text[pos] != ',')
            return fail("a ',' or '" + std::string(1, close) + "' is missing");
        ++pos;
    }
    // A comma was just passed or the bracket just opened, so an item must follow; "{\"a\":1,}"
    // ends here as a damaged object.
    if (!each())
        return fail(std::string("a damaged ") + what);
    return true;
// The last call can still fail after every member was handed out, so a caller must look at error()
// once it gets false. For "{\"a\":1} x" the second call passes the brace and reports more text at
// byte 9.
end:
    done = true;
    skip_space(text, pos);
    if (pos < text.size())
        return fail("more text after the " + std::string(what));
    return false;
}

} // namespace

// On false, `out` keeps what was decoded up to that point and must not be used.
bool read_json_string(std::string_view line, std::size_t& pos, std::string& out,
                      LoneSurrogate lone) {
    out.clear();
    while (pos < line.size()) {
        // A run of plain characters at once.
        const std::size_t plain = next_special(line, pos);
        out.append(line.substr(pos, plain - pos));
        pos = plain;
        if (pos >= line.size())
            break;
        const char c = line[pos++];
        if (c == '"')
            return true;
        if (pos >= line.size())
            return false;
        const char e = line[pos++];
        switch (e) {
        case '"':
        case '\\':
        case '/':
            out.push_back(e);
            break;
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'u': {
            char32_t u;
            if (!hex4(line, pos, u))
                return false;
            pos += 4;
            if (u >= 0xD800 && u <= 0xDBFF) {
                char32_t low;
                // hex4 checks its own bounds. If no low half follows, `pos` stays put and the next
                // escape is decoded by itself.
                if (pos + 1 < line.size() && line[pos] == '\\' && line[pos + 1] == 'u' &&
                    hex4(line, pos + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
                    pos += 6;
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                    // 0x1F600.
                    u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                } else if (lone == LoneSurrogate::Refuse) {
                    return false;
                } else {
                    u = 0xFFFD;
                }
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                if (lone == LoneSurrogate::Refuse)
                    return false;
                u = 0xFFFD;
            }
            append_utf8(out, u);
            break;
        }
        default:
            return false;
        }
    }
    return false;
}

bool json_string_value(const JsonValue& value, std::string& out) {
    if (value.kind != JsonValue::String)
        return false;
    // Passed whole already: the text between its quotes is its value.
    if (!value.escapes && value.text.size() >= 2) {
        out.assign(value.text.substr(1, value.text.size() - 2));
        return true;
    }
    // Starts after the opening quote; lone surrogates become U+FFFD by the default argument.
    std::size_t pos = 1;
    return read_json_string(value.text, pos, out);
}

bool json_uint_value(const JsonValue& value, std::uint64_t& out) {
    if (value.kind != JsonValue::Number || value.text.empty())
        return false;
    out = 0;
    for (const char c : value.text) {
        // Signs, points and exponents are refused, so "-0", "5.0" and "1e3" all give false.
        if (c < '0' || c > '9')
            return false;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap unnoticed. After
        // 1844674407370955161 a 5 still fits, giving UINT64_MAX, and a 6 does not.
        if (out > (UINT64_MAX - d) / 10)
            return false;
        out = out * 10 + d;
    }
    return true;
}

std::string quoted_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    if (line.empty())
        return "an empty line";
    std::string shown(line.substr(0, 60));
    if (line.size() > 60) {
        // Drops the trailing bytes of the last UTF-8 character and then its lead byte, so that no
        // half character is quoted. A whole one ending exactly at byte 60 goes too.
        while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0x80)
            shown.pop_back();
        if (!shown.empty() && static_cast<unsigned char>(shown.back()) >= 0xC0)
            shown.pop_back();
        shown += "...";
    }
    return "'" + shown + "'";
}

bool decode_base64(std::string_view text, std::string& out) {
    out.clear();
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=')
            break;
        else
            return false;
        // Old bits are never cleared; they move out at the top, and at most 12 are still wanted.
        // "TWE=" gives "Ma": 12 bits yield 'M' and leave 4, the next 6 yield 'a' and leave 2,
        // which are dropped.
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return true;
}

JsonObjectReader::JsonObjectReader(std::string_view text) : text_(text) {}

bool JsonObjectReader::next(std::string& key, JsonValue& value) {
    return next_item(text_, pos_, started_, done_, error_, '{', '}', "object", [&] {
        skip_space(text_, pos_);
        if (pos_ >= text_.size() || text_[pos_] != '"')
            return false;
        ++pos_;
        // The key is decoded at once, while the value is only passed and checked.
        if (!read_json_string(text_, pos_, key))
            return false;
        skip_space(text_, pos_);
        if (pos_ >= text_.size() || text_[pos_++] != ':')
            return false;
        return skip_value(text_, pos_, value, 1);
    });
}

JsonArrayReader::JsonArrayReader(std::string_view text) : text_(text) {}

// `value.text` of an Array value can be given to this reader as it is, brackets included.
bool JsonArrayReader::next(JsonValue& value) {
    return next_item(text_, pos_, started_, done_, error_, '[', ']', "array",
                     [&] { return skip_value(text_, pos_, value, 1); });
}

} // namespace kestovar
