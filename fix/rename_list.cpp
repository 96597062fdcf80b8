/*
 * Writes a list of renames as CSV or as JSON lines, and reads either form back into a RenameList.
 * On the way out a row goes through append_csv_row or append_json_row, and its paths and names
 * pass through append_list_text, which off Windows escapes what plain UTF-8 text cannot carry. On
 * the way in parse_list picks a parser; both parsers gather a row's text in Fields and leave its
 * decoding to row_of, which undoes the escapes with native_of. Only when every row has been read
 * does parse_list sort the rows into the list and check it as a whole: an end row that comes last,
 * at least one folder, and either a threshold or rules.
 */
#include "rename_list.h"

#include "json_reader.h"

#include <charconv>
#include <cstring>

namespace kestovar::fix {

namespace {

// The length of the well-formed sequence at `i`, or 0 if there is none. `i` must lie within `s`,
// as the first byte is read unchecked.
std::size_t utf8_at(std::string_view s, std::size_t i) {
    char32_t ignored;
    return utf8_sequence(s, i, ignored);
}

// The largest 64-bit number has 20 digits, so the buffer always suffices and the error code of
// to_chars needs no look.
void append_decimal(std::string& out, std::uint64_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

// These words are the file format: both writers put them out and what_of reads them back by
// comparing with this same function, so a changed word makes older lists unreadable.
const char* what_key(RowKind k) {
    switch (k) {
    case RowKind::Threshold:
        return "threshold";
    case RowKind::Rule:
        return "rule";
    case RowKind::Folder:
        return "folder";
    case RowKind::Rename:
        return "rename";
    case RowKind::Unfixable:
        return "unfixable";
    case RowKind::End:
        return "end";
    }
    return "";
}

bool what_of(std::string_view key, RowKind& k) {
    // A new kind of row has to be added here as well as in what_key, or it could be written but
    // not read back.
    for (RowKind c : {RowKind::Threshold, RowKind::Rule, RowKind::Folder, RowKind::Rename,
                      RowKind::Unfixable, RowKind::End}) {
        if (key == what_key(c)) {
            k = c;
            return true;
        }
    }
    return false;
}

// Word-at-a-time scans: most paths are long runs of plain ASCII.
constexpr std::uint64_t kOnes = 0x0101010101010101u;
// A word ANDed with this is nonzero exactly when it holds a byte of 0x80 or more, that is, a byte
// outside ASCII.
constexpr std::uint64_t kHighs = 0x8080808080808080u;

// Copies because `p` may be unaligned. Eight bytes must be readable there. Byte order does not
// matter, since the callers only ask whether some byte matches, not which one.
std::uint64_t load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// Whether some byte of `w` equals `c`.
bool has_byte(std::uint64_t w, unsigned char c) {
    // A byte equal to `c` becomes 0, and taking 1 from it sets its high bit: for ',' 0x2C gives
    // 0x00, then 0xFF, while 0x2D gives 0x01, then 0x00. `& ~x` drops bytes whose high bit was set
    // before. A borrow can mark a neighbour wrongly, but it starts only at a true match, so the
    // yes or no is exact.
    const std::uint64_t x = w ^ (kOnes * c);
    return ((x - kOnes) & ~x & kHighs) != 0;
}

// Whether some byte of `w` is below `n` (at most 128).
bool has_below(std::uint64_t w, unsigned char n) {
    // With `n` = 0x2D the byte 0x2C wraps to 0xFF and shows its high bit, while 0x2D gives 0x00.
    // Above 128 the test would fail: a byte not below `n` is masked out by `& ~w`, but a small
    // difference would no longer reach the high bit.
    return ((w - kOnes * n) & ~w & kHighs) != 0;
}

#ifndef _WIN32
// Where the run of plain ASCII bytes (none a backslash) from `i` ends, eight at a time: the
// list's escapes touch nothing else.
std::size_t past_plain(std::string_view s, std::size_t i) {
    while (i + 8 <= s.size()) {
        const std::uint64_t w = load8(s.data() + i);
        if ((w & kHighs) != 0 || has_byte(w, '\\'))
            break;
        i += 8;
    }
    // This may lie before the byte that ended the scan: with a backslash at index 10 the word from
    // 8 to 15 stops it and 8 comes back. The last few bytes are not scanned either, so callers
    // must look at the byte here themselves.
    return i;
}
#endif

bool needs_quotes(std::string_view field) {
    std::size_t i = 0;
    for (; i + 8 <= field.size(); i += 8) {
        const std::uint64_t w = load8(field.data() + i);
        // Every byte that asks for quotes lies below '-'.
        if (has_below(w, '-') &&
            (has_byte(w, ',') || has_byte(w, '"') || has_byte(w, '\r') || has_byte(w, '\n')))
            break;
    }
    // Settles both ways out of the loop above: a word that holds one of the four characters, which
    // is found here, and the fewer than eight bytes left at the end.
    for (; i < field.size(); ++i) {
        const char c = field[i];
        if (c == ',' || c == '"' || c == '\r' || c == '\n')
            return true;
    }
    return false;
}

// Doubles each quote inside a quoted field, so a"b becomes "a""b". A field that contains a quote
// is always quoted, which lets parse_csv take a quote at the start of a field as the opening one.
void append_csv_field(std::string& out, std::string_view field) {
    if (!needs_quotes(field)) {
        out.append(field);
        return;
    }
    out.push_back('"');
    for (const char c : field) {
        if (c == '"')
            out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

void append_json_string(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c < 0x20) {
            out.append("\\u00");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
}

// A native path or name as a CSV field.
void append_csv_text(std::string& out, NativeView native) {
    // Writes straight into `out` and starts over only if the text needs quotes, so the common case
    // makes no extra string. The copy below is needed because append_csv_field would otherwise
    // read from the buffer it is growing.
    const std::size_t start = out.size();
    append_list_text(out, native);
    if (!needs_quotes(std::string_view(out).substr(start)))
        return;
    const std::string field = out.substr(start);
    out.resize(start);
    append_csv_field(out, field);
}

void append_json_text(std::string& out, NativeView native) {
    // One buffer per thread: it keeps its capacity from row to row, and rows can be made on
    // several threads at once. Backslashes are escaped twice off Windows: the byte 0xFF is \xFF in
    // the list's text and "\\xFF" in JSON.
    thread_local std::string text;
    list_text(native, text);
    append_json_string(out, text);
}

constexpr std::size_t kColumnCount = 8;
// The order is the order in the file. append_csv_row writes its fields in it and parse_csv fills
// Fields by position, so a column moved here must move in both.
constexpr const char* kColumns[kColumnCount] = {"what", "path",     "device",   "inode",
                                                "born", "old name", "new name", "reason"};

// One row as text, before decoding. A key that a JSON object leaves out stays an empty string, the
// same as an empty CSV field.
struct Fields {
    std::string what, path, device, inode, born, old_name, new_name, reason;
};

bool parse_number(std::string_view text, std::uint64_t& n) {
    if (text.empty())
        return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be used up: 1.2E+15, as a spreadsheet may show a long number, stops at
    // the period and is refused instead of being read as 1. A number beyond 64 bits is refused by
    // the error code.
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Turns text into a typed row for both parsers. The error names only the field; the caller puts
// the row or line in front. `at` is kept in the row so that parse_list can still name the place
// afterwards.
bool row_of(const Fields& f, std::size_t at, ListRow& row, std::string& error) {
    row.row = at;
    if (!what_of(f.what, row.what)) {
        error = "'" + f.what +
                "' is no kind of row (rename, unfixable, folder, rule, threshold, "
                "end)";
        return false;
    }
    std::string reason;
    if (!native_of(f.path, row.path, reason)) {
        error = "path: " + reason;
        return false;
    }
    row.reason = f.reason;
    // The other kinds carry only a path and a reason, so whatever stands in their name and
    // identity fields is dropped unchecked.
    if (row.what != RowKind::Rename && row.what != RowKind::Unfixable)
        return true;
    if (!native_of(f.old_name, row.old_name, reason)) {
        error = "old name: " + reason;
        return false;
    }
    if (!native_of(f.new_name, row.new_name, reason)) {
        error = "new name: " + reason;
        return false;
    }
    // Only a rename needs an identity. An unfixable row is written with these three fields empty,
    // which parse_number would refuse.
    if (row.what == RowKind::Rename &&
        (!parse_number(f.device, row.id.device) || !parse_number(f.inode, row.id.file) ||
         !parse_number(f.born, row.id.born))) {
        error = "the identity (device, inode, born) is not three whole numbers";
        return false;
    }
    return true;
}

// CSV as written above, and as a spreadsheet saves it back: quoted fields, "" for a quote,
// CR LF or LF.
bool parse_csv(std::string_view s, RenameList& list, std::vector<ListRow>& rows,
               std::string& error) {
    // append_csv_header starts the file with this mark. Left in place it would stick to the first
    // header cell, and "what" would not match.
    if (s.substr(0, 3) == "\xEF\xBB\xBF")
        s.remove_prefix(3);
    std::size_t at = 0, record = 0;
    std::vector<std::string> fields;
    while (at < s.size()) {
        // Counts records, not lines of text, since a quoted field may hold line breaks. Blank rows
        // count too.
        ++record;
        fields.clear();
        std::string field;
        bool row_done = false;
        while (!row_done) {
            field.clear();
            if (at < s.size() && s[at] == '"') {
                ++at;
                for (;;) {
                    if (at >= s.size()) {
                        error = "row " + std::to_string(record) +
                                ": a quoted field is not closed (the list is cut short)";
                        return false;
                    }
                    if (s[at] == '"') {
                        // Two quotes stand for one and the field goes on; a single quote closes
                        // it. The test of `at + 1` lets a closing quote be the last byte of the
                        // list.
                        if (at + 1 < s.size() && s[at + 1] == '"') {
                            field.push_back('"');
                            at += 2;
                            continue;
                        }
                        ++at;
                        break;
                    }
                    field.push_back(s[at++]);
                }
            } else {
                while (at < s.size() && s[at] != ',' && s[at] != '\r' && s[at] != '\n')
                    field.push_back(s[at++]);
            }
            fields.push_back(field);
            // A comma promises another field, even at the end of the text, so a row that ends in a
            // comma gets a last empty field. The end row depends on this, as all its fields but
            // the first may be empty.
            if (at < s.size() && s[at] == ',') {
                ++at;
                continue;
            }
            // Each of the two is optional, so CR LF, LF, CR alone and the end of the text all end
            // a row.
            if (at < s.size() && s[at] == '\r')
                ++at;
            if (at < s.size() && s[at] == '\n')
                ++at;
            row_done = true;
        }
        if (record == 1) {
            bool header = fields.size() == kColumnCount;
            // `header` is tested first, so no field is read unless there are eight. Columns 2 and
            // 3 are accepted under the Windows names as well, whatever the platform that reads the
            // list.
            for (std::size_t k = 0; header && k < kColumnCount; ++k)
                header = fields[k] == kColumns[k] || (k == 2 && fields[k] == "volume serial") ||
                         (k == 3 && fields[k] == "file id");
            if (!header) {
                error = "row 1: not a list of renames (the header row is missing)";
                return false;
            }
            continue;
        }
        if (fields.size() == 1 && fields[0].empty())
            continue; // a blank row
        if (fields.size() != kColumnCount) {
            error = "row " + std::to_string(record) + ": " + std::to_string(fields.size()) +
                    " fields where 8 belong";
            return false;
        }
        const Fields f{fields[0], fields[1], fields[2], fields[3],
                       fields[4], fields[5], fields[6], fields[7]};
        ListRow row;
        std::string why;
        if (!row_of(f, record, row, why)) {
            error = "row " + std::to_string(record) + ": " + why;
            return false;
        }
        rows.push_back(std::move(row));
    }
    (void)list;
    return true;
}

// A JSON string at s[at] (the opening quote). A name must come back byte for byte, so half a
// surrogate pair refuses the string rather than standing for U+FFFD.
bool json_string(std::string_view s, std::size_t& at, std::string& out) {
    ++at;
    return read_json_string(s, at, out, LoneSurrogate::Refuse);
}

// A line feed cannot occur, as the lines are split at it; the carriage return lets lines that end
// in CR LF through.
void skip_space(std::string_view s, std::size_t& at) {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\r'))
        ++at;
}

// Reads one flat object whose values are strings or whole numbers; nesting, true, false and null
// are refused. Keys may come in any order, and a repeated key takes its last value.
bool json_object(std::string_view line, Fields& f, std::string& error) {
    std::size_t at = 0;
    skip_space(line, at);
    if (at >= line.size() || line[at] != '{') {
        error = "not a JSON object";
        return false;
    }
    ++at;
    skip_space(line, at);
    // Leaves every field empty; row_of then refuses the row, because an empty text is no kind of
    // row.
    if (at < line.size() && line[at] == '}')
        return true;
    for (;;) {
        skip_space(line, at);
        std::string key, value;
        if (at >= line.size() || line[at] != '"' || !json_string(line, at, key)) {
            error = "a key that is not a JSON string";
            return false;
        }
        skip_space(line, at);
        if (at >= line.size() || line[at] != ':') {
            error = "':' missing after \"" + key + "\"";
            return false;
        }
        ++at;
        skip_space(line, at);
        if (at < line.size() && line[at] == '"') {
            if (!json_string(line, at, value)) {
                error = "the value of \"" + key + "\" is not a JSON string";
                return false;
            }
        } else {
            // Digits are kept as text and parse_number checks their range later, so a number may
            // stand with or without quotes. A sign leaves `value` empty and is refused below; 1.5
            // stops at the period and fails for want of a comma or brace.
            while (at < line.size() && line[at] >= '0' && line[at] <= '9')
                value.push_back(line[at++]);
            if (value.empty()) {
                error = "the value of \"" + key + "\" is neither a string nor a whole number";
                return false;
            }
        }
        std::string* slot = key == "what"     ? &f.what
                            : key == "path"   ? &f.path
                            : key == "device" ? &f.device
                            : key == "inode"  ? &f.inode
                            : key == "born"   ? &f.born
                            : key == "old"    ? &f.old_name
                            : key == "new"    ? &f.new_name
                            : key == "reason" ? &f.reason
                                              : nullptr;
        // Refusing an unknown key keeps a misspelt one from passing as a field left empty.
        if (!slot) {
            error = "unknown key \"" + key + "\"";
            return false;
        }
        *slot = value;
        skip_space(line, at);
        // After a comma the loop demands another key, so a comma right before the closing brace is
        // an error.
        if (at < line.size() && line[at] == ',') {
            ++at;
            continue;
        }
        if (at < line.size() && line[at] == '}') {
            ++at;
            skip_space(line, at);
            if (at != line.size()) {
                error = "text after the object";
                return false;
            }
            return true;
        }
        error = "the object is not closed (the list is cut short)";
        return false;
    }
}

bool parse_json_lines(std::string_view s, std::vector<ListRow>& rows, std::string& error) {
    std::size_t at = 0, line_no = 0;
    while (at < s.size()) {
        // Blank lines are counted before they are skipped, so the number in an error is the line's
        // number in a text editor.
        ++line_no;
        std::size_t end = s.find('\n', at);
        const bool last_unended = end == std::string_view::npos;
        if (last_unended)
            end = s.size();
        const std::string_view line = s.substr(at, end - at);
        // For a last line without a line feed this goes one past the size, which ends the loop
        // just as well.
        at = end + 1;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos)
            continue;
        Fields f;
        std::string why;
        if (!json_object(line, f, why)) {
            error = "line " + std::to_string(line_no) + ": " + why;
            return false;
        }
        ListRow row;
        if (!row_of(f, line_no, row, why)) {
            error = "line " + std::to_string(line_no) + ": " + why;
            return false;
        }
        rows.push_back(std::move(row));
    }
    return true;
}

} // namespace

// Returns the sequence's length, 1 to 4, or 0 if it is ill-formed, when `cp` is only a leftover.
// `i` must be below `s.size()`. For E2 82 AC the first byte gives 0x2, the second makes it 0x82,
// and the third 0x20AC.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    cp = c;
    if (c < 0x80)
        return 1;
    std::size_t n = 0;
    // Starting at C2 rules out two-byte forms of ASCII characters. Continuation bytes, C0, C1 and
    // F5 upward match no branch and give 0.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Refuses what has the right shape but is no valid character: E0 80 80 (0, written too long),
    // ED A0 80 (the surrogate 0xD800) and F4 90 80 80 (0x110000).
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

bool list_text(NativeView native, std::string& out) {
    out.clear();
    return append_list_text(out, native);
}

// False only on Windows, for half a surrogate pair, which UTF-8 cannot express. The whole name is
// checked before anything is appended, so `out` is then unchanged.
bool append_list_text(std::string& out, NativeView native) {
#ifdef _WIN32
    for (std::size_t i = 0; i < native.size(); ++i) {
        const wchar_t c = native[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < native.size() && native[i + 1] >= 0xDC00 &&
            native[i + 1] <= 0xDFFF) {
            ++i;
            continue;
        }
        if (c >= 0xD800 && c <= 0xDFFF)
            return false;
    }
    append_display_utf8(out, native);
    return true;
#else
    static const char hex[] = "0123456789ABCDEF";
    std::size_t run = 0; // start of the bytes to copy as they are
    for (std::size_t i = 0; i < native.size();) {
        i = past_plain(native, i);
        if (i >= native.size())
            break;
        const auto c = static_cast<unsigned char>(native[i]);
        if (c < 0x80 && c != '\\') {
            ++i;
            continue;
        }
        // 1 marks a backslash and 0 an ill-formed byte; both are escaped below, while longer
        // sequences stay in the run. The backslash is doubled so that a name that really contains
        // the four characters \xFF is not read back as one byte.
        const std::size_t n = c == '\\' ? 1 : utf8_at(native, i);
        if (n > 1) {
            i += n;
            continue;
        }
        out.append(native.substr(run, i - run));
        if (n == 0) {
            out.append("\\x");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.append("\\\\");
        }
        // Moves on by a single byte even after a broken sequence, so a name ending in E2 82 gives
        // \xE2\x82 and native_of restores both bytes.
        run = ++i;
    }
    out.append(native.substr(run));
    return true;
#endif
}

// The inverse of append_list_text. On failure `out` may hold the part decoded so far and `reason`
// says why, without naming the field.
bool native_of(std::string_view text, NativeString& out, std::string& reason) {
    out.clear();
#ifndef _WIN32
    static constexpr auto hexval = [](char h) -> int {
        if (h >= '0' && h <= '9')
            return h - '0';
        if (h >= 'a' && h <= 'f')
            return h - 'a' + 10;
        if (h >= 'A' && h <= 'F')
            return h - 'A' + 10;
        return -1;
    };
    std::size_t run = 0; // start of the bytes to copy as they are
    for (std::size_t i = 0; i < text.size();) {
        i = past_plain(text, i);
        if (i >= text.size())
            break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c != '\\') {
            const std::size_t n = c < 0x80 ? 1 : utf8_at(text, i);
            // The writer escapes every ill-formed byte, so a raw one means the text was changed or
            // saved in another encoding; it is refused, not guessed at.
            if (n == 0) {
                reason = "not well-formed UTF-8";
                return false;
            }
            i += n;
            continue;
        }
        out.append(text.substr(run, i - run));
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            out.push_back('\\');
            i += 2;
        } else if (i + 3 < text.size() && text[i + 1] == 'x' && hexval(text[i + 2]) >= 0 &&
                   hexval(text[i + 3]) >= 0) {
            // Takes either case of the digits: \xff is 15 * 16 + 15 = 255. The result is one byte
            // of the name, not a code point.
            out.push_back(static_cast<char>(hexval(text[i + 2]) * 16 + hexval(text[i + 3])));
            i += 4;
        } else {
            reason = "a backslash stands for \\\\ (itself) or \\xNN (a byte) only";
            return false;
        }
        run = i;
    }
    out.append(text.substr(run));
    return true;
#else
    // Checks all the text first, so the conversion below can decode without tests and is sure that
    // `n` is at least 1. Backslashes have no special meaning on this platform and pass through
    // unchanged.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_at(text, i);
        if (n == 0) {
            reason = "not well-formed UTF-8";
            return false;
        }
        i += n;
    }
#endif
#ifdef _WIN32
    std::u16string units;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_at(text, i);
        char32_t cp = static_cast<unsigned char>(text[i]);
        if (n > 1) {
            // Strips the length marker from the first byte: the mask is 0x1F for two bytes, 0x0F
            // for three and 0x07 for four.
            cp &= (0xFFu >> (n + 1));
            for (std::size_t k = 1; k < n; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        if (cp >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give D83D and its lower
            // ten, 0x200, give DE00.
            units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    out = native_from_utf16(units);
#endif
    return true;
}

// Compares the last six units and ignores the case of ASCII letters only, so list.JSONL counts,
// and so does a file named just .jsonl.
bool is_json_lines_name(NativeView file) {
    static constexpr char kExt[] = ".jsonl";
    if (file.size() < 6)
        return false;
    for (std::size_t k = 0; k < 6; ++k) {
        NativeChar c = file[file.size() - 6 + k];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<NativeChar>(c - 'A' + 'a');
        if (c != static_cast<NativeChar>(kExt[k]))
            return false;
    }
    return true;
}

void append_csv_header(std::string& out) {
    // The UTF-8 byte order mark, by which spreadsheets recognise the encoding; parse_csv drops it
    // again.
    out.append("\xEF\xBB\xBF");
    for (std::size_t k = 0; k < kColumnCount; ++k) {
        if (k)
            out.push_back(',');
#ifdef _WIN32
        out.append(k == 2 ? "volume serial" : k == 3 ? "file id" : kColumns[k]);
#else
        out.append(kColumns[k]);
#endif
    }
    out.append("\r\n");
}

void append_csv_row(std::string& out, const ListRow& row) {
    out.append(what_key(row.what));
    out.push_back(',');
    append_csv_text(out, row.path);
    out.push_back(',');
    if (row.what == RowKind::Rename) {
        append_decimal(out, row.id.device);
        out.push_back(',');
        append_decimal(out, row.id.file);
        out.push_back(',');
        append_decimal(out, row.id.born);
    } else {
        // With the commas before and after, this leaves the three identity fields empty, so that
        // every kind of row has the eight fields parse_csv insists on.
        out.append(",,");
    }
    out.push_back(',');
    append_csv_text(out, row.old_name);
    out.push_back(',');
    append_csv_text(out, row.new_name);
    out.push_back(',');
    append_csv_field(out, row.reason);
    out.append("\r\n");
}

void append_json_row(std::string& out, const ListRow& row) {
    out.append("{\"what\":\"");
    out.append(what_key(row.what));
    out.push_back('"');
    // An empty path or reason is left out, which reads back the same, as a missing key leaves its
    // field empty.
    if (!row.path.empty()) {
        out.append(",\"path\":");
        append_json_text(out, row.path);
    }
    if (row.what == RowKind::Rename) {
        out.append(",\"device\":");
        append_decimal(out, row.id.device);
        out.append(",\"inode\":");
        append_decimal(out, row.id.file);
        out.append(",\"born\":");
        append_decimal(out, row.id.born);
    }
    if (row.what == RowKind::Rename || row.what == RowKind::Unfixable) {
        out.append(",\"old\":");
        append_json_text(out, row.old_name);
        out.append(",\"new\":");
        append_json_text(out, row.new_name);
    }
    if (!row.reason.empty()) {
        out.append(",\"reason\":");
        append_json_string(out, row.reason);
    }
    out.append("}\n");
}

// `list` is added to, not cleared, so it should come in empty. It stays untouched if a row cannot
// be parsed, but the later checks can fail after it was filled, so it is of use only when this
// returns true.
bool parse_list(std::string_view bytes, bool json_lines, RenameList& list, std::string& error) {
    std::vector<ListRow> rows;
    if (!(json_lines ? parse_json_lines(bytes, rows, error) : parse_csv(bytes, list, rows, error)))
        return false;
    const char* unit = json_lines ? "line " : "row ";
    bool ended = false;
    for (ListRow& row : rows) {
        if (ended) {
            error = unit + std::to_string(row.row) + ": a row after the end row";
            return false;
        }
        switch (row.what) {
        case RowKind::Threshold:
            // Threshold and rule rows have no columns of their own: the threshold's text travels
            // in the reason field, and a rule uses the reason and path fields.
            list.threshold = row.reason;
            break;
        case RowKind::Rule:
            list.rules.emplace_back(row.reason, row.path);
            break;
        case RowKind::Folder:
            list.folders.push_back(row.path);
            break;
        case RowKind::Rename:
            list.renames.push_back(std::move(row));
            break;
        case RowKind::Unfixable:
            list.unfixable.push_back(std::move(row));
            break;
        case RowKind::End:
            ended = true;
            break;
        }
    }
    // A list cut off exactly between two rows parses without error, so only the missing end row
    // gives it away.
    if (!ended) {
        error = "the list is cut short: its end row is missing";
        return false;
    }
    if (list.folders.empty()) {
        error = "the list names no folder that was scanned";
        return false;
    }
    // The two sides are equal when both a threshold and rules are there or when neither is;
    // exactly one of them must be.
    if (list.threshold.has_value() == !list.rules.empty()) {
        error = list.threshold ? "the list holds both a threshold and rules"
                               : "the list holds neither the threshold nor the rules of its run";
        return false;
    }
    return true;
}

} // namespace kestovar::fix
