#include "baseline.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace kestovar::cli {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// One RFC 4180 record from `text` at `pos`: fields, quoted or not, up to CR LF, LF or the end.
bool csv_record(std::string_view text, std::size_t& pos, std::vector<std::string>& fields) {
    fields.clear();
    if (pos >= text.size())
        return false;
    std::string field;
    bool quoted = false;
    while (pos < text.size()) {
        const char c = text[pos++];
        if (quoted) {
            if (c != '"') {
                field.push_back(c);
            } else if (pos < text.size() && text[pos] == '"') {
                field.push_back('"');
                ++pos;
            } else {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.push_back(std::move(field));
            field.clear();
        } else if (c == '\r' && pos < text.size() && text[pos] == '\n') {
            ++pos;
            break;
        } else if (c == '\n') {
            break;
        } else {
            field.push_back(c);
        }
    }
    fields.push_back(std::move(field));
    return true;
}

void append_code_point(std::string& out, char32_t c) {
    append_utf8(out, c);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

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

// The JSON string that starts at line[pos] (just after its opening quote), decoded to UTF-8;
// a lone surrogate becomes U+FFFD, as the shown text has it.
bool json_string(std::string_view line, std::size_t& pos, std::string& out) {
    out.clear();
    while (pos < line.size()) {
        const char c = line[pos++];
        if (c == '"')
            return true;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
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
                if (pos + 1 < line.size() && line[pos] == '\\' && line[pos + 1] == 'u' &&
                    hex4(line, pos + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
                    pos += 6;
                    u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                } else {
                    u = 0xFFFD;
                }
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                u = 0xFFFD;
            }
            append_code_point(out, u);
            break;
        }
        default:
            return false;
        }
    }
    return false;
}

bool base64(std::string_view text, std::string& out) {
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
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return true;
}

// The "path" member of one JSON object on one line, at its top level, and "path_base64"
// where the object has it: the exact native form of a path that is not valid Unicode.
bool json_path(std::string_view line, std::string& path, std::string& exact) {
    std::size_t pos = 0;
    int depth = 0;
    std::string key, value;
    bool expect_key = false, found = false;
    exact.clear();
    while (pos < line.size()) {
        const char c = line[pos++];
        if (c == '{' || c == '[') {
            ++depth;
            expect_key = c == '{' && depth == 1;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',') {
            expect_key = depth == 1;
        } else if (c == '"') {
            if (!json_string(line, pos, key))
                return false;
            if (expect_key && depth == 1 && (key == "path" || key == "path_base64")) {
                while (pos < line.size() && (line[pos] == ' ' || line[pos] == ':'))
                    ++pos;
                if (pos >= line.size() || line[pos] != '"')
                    return false;
                ++pos;
                if (!json_string(line, pos, value))
                    return false;
                if (key == "path") {
                    path = value;
                    found = true;
                } else if (!base64(value, exact)) {
                    return false;
                }
            }
            expect_key = false;
        }
    }
    return found;
}

constexpr char kExact = '\x01'; // starts the key of a path kept in its exact native form

// The exact key of a path that the shown text does not give back, or nothing.
bool exact_key(NativeView path, std::string& key) {
    if (native_from_utf16(display_text(path)) == path)
        return false;
    key.assign(1, kExact);
#ifdef _WIN32
    for (const wchar_t u : path) {
        key.push_back(static_cast<char>(u & 0xFF));
        key.push_back(static_cast<char>((u >> 8) & 0xFF));
    }
#else
    key.append(path);
#endif
    return true;
}

} // namespace

void Baseline::add(std::string key) {
    ++paths_[std::move(key)];
    ++earlier_;
}

bool Baseline::load(const NativeString& file, std::string& error) {
    std::ifstream in(std::filesystem::path(file), std::ios::binary);
    if (!in) {
        error = "cannot open " + display_utf8(file);
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read " + display_utf8(file);
        return false;
    }
    if (!parse(text, error)) {
        error = display_utf8(file) + ": " + error;
        return false;
    }
    return true;
}

bool Baseline::parse(std::string_view text, std::string& error) {
    if (text.substr(0, kBom.size()) == kBom)
        text.remove_prefix(kBom.size());
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && text[first] == '{') {
        std::size_t line_no = 0;
        std::string path, exact;
        for (std::size_t pos = 0; pos < text.size();) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string_view::npos)
                end = text.size();
            const std::string_view line = text.substr(pos, end - pos);
            pos = end + 1;
            ++line_no;
            if (line.find_first_not_of(" \t\r") == std::string_view::npos)
                continue;
            if (!json_path(line, path, exact)) {
                error = "line " + std::to_string(line_no) + " is no JSON object with a path";
                return false;
            }
            add(exact.empty() ? path : kExact + exact);
        }
        return true;
    }
    std::size_t pos = 0;
    std::vector<std::string> fields;
    if (!csv_record(text, pos, fields)) {
        error = "empty file: no header row";
        return false;
    }
    std::size_t column = fields.size();
    bool per_rule = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == "path")
            column = i;
        per_rule |= fields[i] == "rule";
    }
    if (column == fields.size()) {
        error = "no path column in the header row";
        return false;
    }
    // A rules run writes one row per rule broken: the rows of one hit follow each other.
    std::string last;
    bool any = false;
    while (csv_record(text, pos, fields)) {
        if (fields.size() == 1 && fields[0].empty())
            continue; // an empty last line
        if (column >= fields.size())
            continue;
        if (per_rule && any && fields[column] == last)
            continue;
        last = fields[column];
        any = true;
        add(last);
    }
    return true;
}

bool Baseline::seen(NativeView path) {
    auto use = [&](const std::string& key) {
        const auto it = paths_.find(key);
        if (it == paths_.end() || it->second == 0)
            return false;
        --it->second;
        ++matched_;
        return true;
    };
    // JSON Lines keep such a path exactly; a CSV has only its shown text.
    if (exact_key(path, scratch_) && use(scratch_))
        return true;
    scratch_.clear();
    append_display_utf8(scratch_, path);
    return use(scratch_);
}

} // namespace kestovar::cli
