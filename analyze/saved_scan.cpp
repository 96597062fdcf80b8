/*
 * Reads a saved scan back from a file of JSON objects, one a line: a header first, then a record
 * per hit. open must succeed before next is called, as it takes the header line off the stream and
 * next reads on from there. Both get their lines from next_line, which cuts them out of buffer_
 * and refills it in blocks, and both put the line number before what parse_header or parse_hit
 * found wrong.
 */
#include "saved_scan.h"

#include "json_reader.h"
#include "scan_header.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kestovar {

namespace {

// Appends to `out` as it goes, so after a failure the elements before the bad one are still in it.
bool string_array(const JsonValue& value, std::vector<std::string>& out) {
    if (value.kind != JsonValue::Array)
        return false;
    JsonArrayReader array(value.text);
    JsonValue element;
    std::string text;
    while (array.next(element)) {
        if (!json_string_value(element, text))
            return false;
        out.push_back(text);
    }
    // next() returns false both at the end of the array and at damage; the reader's error tells
    // the two apart.
    return array.error().empty();
}

// The members of an array of objects, each object's members handed to `member`.
template <typename Member> bool object_array(const JsonValue& value, Member member) {
    if (value.kind != JsonValue::Array)
        return false;
    JsonArrayReader array(value.text);
    JsonValue element, inner;
    std::string key;
    while (array.next(element)) {
        if (element.kind != JsonValue::Object)
            return false;
        JsonObjectReader object(element.text);
        while (object.next(key, inner))
            if (!member(array, key, inner))
                return false;
        // Checked for each object before the next element is asked for, since a damaged object
        // ends the inner loop just as a complete one does.
        if (!object.error().empty())
            return false;
    }
    return array.error().empty();
}

} // namespace

// Outside Windows the bytes are taken as they are, so a name that is not well-formed UTF-8 is not
// altered here.
NativeString native_from_saved(std::string_view utf8) {
#ifdef _WIN32
    // UTF-8 to UTF-16; a byte that starts no well-formed sequence becomes U+FFFD.
    NativeString out;
    // Enough for the whole result: no sequence gives more units than it has bytes, and four bytes
    // give two.
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        char32_t c = 0xFFFD;
        std::size_t n = 1;
        if (b < 0x80) {
            c = b;
        } else {
            const std::size_t need = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
            if (need > 0 && b < 0xF8 && i + need <= utf8.size()) {
                // Keeps the payload bits of the lead byte: 0x7F >> 2 is 0x1F for two bytes, 0x0F
                // for three and 0x07 for four.
                char32_t v = b & (0x7F >> need);
                bool ok = true;
                for (std::size_t k = 1; k < need; ++k) {
                    const auto t = static_cast<unsigned char>(utf8[i + k]);
                    ok &= (t & 0xC0) == 0x80;
                    v = (v << 6) | (t & 0x3F);
                }
                // The smallest value that needs this many bytes. E0 80 80 decodes to 0, below
                // 0x800, so it is refused as overlong; n then stays 1, and each of its three bytes
                // becomes a U+FFFD of its own.
                const char32_t least = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
                if (ok && v >= least && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                    c = v;
                    n = need;
                }
            }
        }
        // Above U+FFFF a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, whose upper
        // bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
        if (c >= 0x10000) {
            out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
        i += n;
    }
    return out;
#else
    return NativeString(utf8);
#endif
}

// Fills `h` member by member, whatever their order, and passes over names it does not know. What
// must be present is checked after the loop, so `h` can be partly filled when this returns false.
bool SavedScan::parse_header(std::string_view line, SavedScanHeader& h, std::string& why) {
    JsonObjectReader object(line);
    std::string key, text;
    JsonValue value;
    bool is_header = false, has_schema = false, has_operands = false, has_threshold = false,
         has_rules = false;
    std::string schema;
    auto bad = [&](const std::string& member) {
        why = "the header's \"" + member + "\" is damaged";
        return false;
    };
    while (object.next(key, value)) {
        if (key == "record") {
            is_header = json_string_value(value, text) && text == "header";
            // Another kind of record is read no further; the check of is_header below words the
            // error.
            if (!is_header)
                break;
        } else if (key == "schema") {
            if (!json_string_value(value, schema))
                return bad(key);
            has_schema = true;
        } else if (key == "label") {
            // A null label is accepted and leaves h.label as it was.
            if (value.kind != JsonValue::Null && !json_string_value(value, h.label))
                return bad(key);
        } else if (key == "host") {
            if (!json_string_value(value, h.host))
                return bad(key);
        } else if (key == "operands") {
            std::vector<std::string> operands;
            if (!string_array(value, operands))
                return bad(key);
            for (const std::string& o : operands)
                h.operands.push_back(native_from_saved(o));
            has_operands = true;
        } else if (key == "threshold") {
            // Null means the scan had no threshold. Digits alone that json_uint_value refuses
            // become UINT64_MAX, while threshold_text keeps them as written; a refused number such
            // as 1.5 holds another character and makes the member damaged.
            std::uint64_t n = 0;
            if (value.kind == JsonValue::Null) {
                h.threshold.reset();
            } else if (json_uint_value(value, n)) {
                h.threshold = n;
                h.threshold_text = std::string(value.text);
            } else if (value.kind == JsonValue::Number &&
                       value.text.find_first_not_of("0123456789") == std::string_view::npos) {
                h.threshold = UINT64_MAX; // too large to count: no path is longer
                h.threshold_text = std::string(value.text);
            } else {
                return bad(key);
            }
            has_threshold = true;
        } else if (key == "rules") {
            if (!string_array(value, h.rules))
                return bad(key);
            has_rules = true;
        } else if (key == "maps") {
            // A "from" starts a new map and a "to" fills the last one started, so "from" has to
            // come first in each object. A "to" before there is any map makes the header damaged.
            const bool ok = object_array(value, [&](JsonArrayReader&, const std::string& k,
                                                    const JsonValue& v) {
                if (k != "from" && k != "to")
                    return true;
                if (k == "from")
                    h.maps.emplace_back();
                else if (h.maps.empty())
                    return false;
                return json_string_value(v, k == "from" ? h.maps.back().from : h.maps.back().to);
            });
            if (!ok)
                return bad(key);
        } else if (key == "started" || key == "ended") {
            if (!json_string_value(value, key == "started" ? h.started : h.ended))
                return bad(key);
        } else if (key == "counts") {
            if (value.kind != JsonValue::Object)
                return bad(key);
            JsonObjectReader counts(value.text);
            std::string k;
            JsonValue v;
            while (counts.next(k, v)) {
                // Other names give a null pointer and are ignored, and a count that is absent
                // leaves its field alone. "left_out" is a number here, but an array of patterns as
                // a member of the header itself.
                std::uint64_t* at = k == "checked"      ? &h.checked
                                    : k == "hits"       ? &h.hits
                                    : k == "unreadable" ? &h.unreadable
                                    : k == "left_out"   ? &h.left_out
                                                        : nullptr;
                if (at && !json_uint_value(v, *at))
                    return bad(key);
            }
            if (!counts.error().empty())
                return bad(key);
        } else if (key == "left_out") {
            // "pattern" opens an entry and "folders" belongs to the entry opened last, so their
            // order matters as it does in the maps.
            const bool ok = object_array(
                value, [&](JsonArrayReader&, const std::string& k, const JsonValue& v) {
                    if (k == "pattern") {
                        h.left_out_patterns.emplace_back();
                        return json_string_value(v, h.left_out_patterns.back().pattern);
                    }
                    if (k == "folders")
                        return !h.left_out_patterns.empty() &&
                               json_uint_value(v, h.left_out_patterns.back().folders);
                    return true;
                });
            if (!ok)
                return bad(key);
        } else if (key == "unreadable") {
            // "path" opens an entry and "reason" completes it. Unlike the operands, the path is
            // kept as the JSON string gave it, without native_from_saved.
            const bool ok = object_array(
                value, [&](JsonArrayReader&, const std::string& k, const JsonValue& v) {
                    if (k == "path") {
                        h.unreadable_folders.emplace_back();
                        return json_string_value(v, h.unreadable_folders.back().first);
                    }
                    if (k == "reason")
                        return !h.unreadable_folders.empty() &&
                               json_string_value(v, h.unreadable_folders.back().second);
                    return true;
                });
            if (!ok)
                return bad(key);
        }
    }
    // Comes before the checks for missing members: damage ends the loop early, and a member lost
    // behind it would otherwise be reported as absent.
    if (!object.error().empty()) {
        why = "a damaged header: " + object.error() + ": " + quoted_line(line);
        return false;
    }
    if (!is_header) {
        why = "no header record, which a --json output of kestovar-scan begins with: found " +
              quoted_line(line);
        return false;
    }
    if (!has_schema) {
        why = "the header names no schema";
        return false;
    }
    if (schema != kScanSchema) {
        why = "schema '" + schema + "' is not one this kestovar-scan reads (" +
              std::string(kScanSchema) + ")";
        return false;
    }
    // An empty list of operands counts as none. The label, host, times, counts, maps and lists of
    // folders may be absent without an error.
    if (!has_operands || h.operands.empty() || !has_threshold || !has_rules) {
        why = std::string("the header lacks its ") + (!has_operands || h.operands.empty()
                                                          ? "\"operands\""
                                                      : !has_threshold ? "\"threshold\""
                                                                       : "\"rules\"");
        return false;
    }
    // Exactly one of the two must be there. A threshold of 80 without rules compares true with
    // false and passes; both give true and true, neither gives false and false, and each of those
    // is refused. A threshold of 0 still counts as one.
    if (h.threshold.has_value() == !h.rules.empty()) {
        why = "the header holds " + std::string(h.threshold ? "both a threshold and rules"
                                                            : "neither a threshold nor rules");
        return false;
    }
    return true;
}

// Callers may reuse one `hit` for many lines: length and folder are reset first, and the path is
// replaced at the end. After a failure the hit may hold a mix of old and new values.
bool SavedScan::parse_hit(std::string_view line, SavedHit& hit, std::string& why) {
    JsonObjectReader object(line);
    std::string key;
    JsonValue value;
    std::string text, exact;
    bool has_path = false;
    hit.length.reset();
    hit.folder = false;
    exact.clear();
    while (object.next(key, value)) {
        if (key == "path") {
            has_path = json_string_value(value, text);
            if (!has_path)
                break;
        } else if (key == "path_base64") {
            std::string coded;
            if (!json_string_value(value, coded) || !decode_base64(coded, exact)) {
                why = "its \"path_base64\" is damaged";
                return false;
            }
        } else if (key == "length") {
            std::uint64_t n = 0;
            if (!json_uint_value(value, n)) {
                why = "its \"length\" is no whole number";
                return false;
            }
            hit.length = n;
        } else if (key == "folder") {
            // Anything but a literal true, even a string, means the hit is no folder.
            hit.folder = value.kind == JsonValue::True;
        } else if (key == "record") {
            // Only the header is a record of its own; two scans joined into one file are two.
            why = "a second header: give each saved scan with a --from of its own";
            return false;
        }
    }
    if (!object.error().empty()) {
        why = "a damaged record: " + object.error() + ": " + quoted_line(line);
        return false;
    }
    // "path" is required even where "path_base64" gives the exact bytes.
    if (!has_path) {
        why = "a record without a path: " + quoted_line(line);
        return false;
    }
    // The decoded bytes take precedence over the text of "path", which is used when there are
    // none.
    if (exact.empty()) {
        hit.path = native_from_saved(text);
    } else {
#ifdef _WIN32
        // The bytes are UTF-16 units, low byte first: 41 00 becomes 0x0041.
        hit.path.clear();
        for (std::size_t i = 0; i + 1 < exact.size(); i += 2)
            hit.path.push_back(
                static_cast<wchar_t>(static_cast<unsigned char>(exact[i]) |
                                     (static_cast<unsigned char>(exact[i + 1]) << 8)));
#else
        hit.path = exact;
#endif
    }
    return true;
}

// line_no_ counts the lines that next_line has handed out, blank ones too, so this names the line
// just read.
std::string SavedScan::where() const {
    return "line " + std::to_string(line_no_) + ": ";
}

bool SavedScan::open(const NativeString& file, std::string& error) {
    file_ = file;
    in_.open(std::filesystem::path(file), std::ios::binary);
    if (!in_) {
        error = "cannot open it: " + std::string(std::strerror(errno));
        return false;
    }
    std::string_view line;
    // False without an error means the file held no bytes. `error` must therefore come in empty,
    // or an empty file would go without its message.
    if (!next_line(line, error)) {
        if (error.empty()) {
            line_no_ = 1;
            error = where() + "an empty file: no header record";
        }
        return false;
    }
    std::string why;
    // The first line must be the header itself: blank lines are skipped in next, not here.
    if (!parse_header(line, header_, why)) {
        error = where() + why;
        return false;
    }
    return true;
}

// Returns false both at the end and on failure, and does not clear `error`, so the caller must
// pass it empty to tell the two apart.
bool SavedScan::next(SavedHit& hit, std::string& error) {
    std::string_view line;
    while (next_line(line, error)) {
        if (line.find_first_not_of(" \t\r") == std::string_view::npos)
            continue; // a blank line holds no record
        std::string why;
        if (!parse_hit(line, hit, why)) {
            error = where() + why;
            return false;
        }
        return true;
    }
    return false;
}

// The line is a view into buffer_ and lasts only until the next call, which may erase from the
// buffer or resize it.
bool SavedScan::next_line(std::string_view& line, std::string& error) {
    for (;;) {
        const std::size_t end = buffer_.find('\n', at_);
        // A last line without a newline is handed out once eof_ is set; before that, the rest of
        // it may still be unread.
        if (end != std::string::npos || (eof_ && at_ < buffer_.size())) {
            const std::size_t stop = end == std::string::npos ? buffer_.size() : end;
            line = std::string_view(buffer_).substr(at_, stop - at_);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            // After a last line without a newline this is one past the end of the buffer; find
            // then gives npos and at_ < size() fails, so the line is not handed out twice.
            at_ = stop + 1;
            ++line_no_;
            return true;
        }
        if (eof_)
            return false;
        // Drops the lines already handed out and keeps the unfinished one, so that a line cut by a
        // block's end becomes whole. Of "abc\nde" with at_ at 4, "de" stays and the new block goes
        // in behind it. The buffer thus grows to fit the longest line.
        buffer_.erase(0, std::min(at_, buffer_.size()));
        at_ = 0;
        const std::size_t had = buffer_.size();
        buffer_.resize(had + kBlock);
        in_.read(buffer_.data() + had, static_cast<std::streamsize>(kBlock));
        buffer_.resize(had + static_cast<std::size_t>(in_.gcount()));
        // A read that meets the end of the file sets the fail bit too, so only bad() marks a real
        // read error here.
        if (in_.bad()) {
            error = "cannot read it";
            return false;
        }
        // Goes round again even at the end, since the last block may hold several lines. A read
        // that brought nothing counts as the end as well, so the loop cannot spin.
        eof_ = in_.eof() || buffer_.size() == had;
    }
}

} // namespace kestovar
