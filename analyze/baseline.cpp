#include "baseline.h"

#include "json_reader.h"
#include "scan_header.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace kestovar {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// One RFC 4180 record from `text` at `pos`: fields, quoted or not, up to CR LF, LF or the end.
// Runs of plain characters are copied whole. A quoted field that the text ends in before its
// closing quote sets `cut`: the file was cut short, and its last path is not known.
bool csv_record(std::string_view text, std::size_t& pos, std::vector<std::string>& fields,
                bool& cut) {
    fields.clear();
    cut = false;
    if (pos >= text.size())
        return false;
    std::string field;
    while (pos < text.size()) {
        if (text[pos] == '"') {
            ++pos;
            for (;;) {
                const std::size_t q = text.find('"', pos);
                if (q == std::string_view::npos) {
                    pos = text.size();
                    cut = true;
                    return true;
                }
                field.append(text.substr(pos, q - pos));
                pos = q + 1;
                if (pos < text.size() && text[pos] == '"') {
                    field.push_back('"');
                    ++pos;
                    continue;
                }
                break;
            }
            continue;
        }
        std::size_t until = pos;
        while (until < text.size() && text[until] != ',' && text[until] != '"' &&
               text[until] != '\r' && text[until] != '\n')
            ++until;
        field.append(text.substr(pos, until - pos));
        pos = until;
        if (pos >= text.size())
            break;
        const char c = text[pos];
        if (c == '"')
            continue;
        ++pos;
        if (c == ',') {
            fields.push_back(std::move(field));
            field.clear();
        } else if (c == '\n') {
            break;
        } else if (pos < text.size() && text[pos] == '\n') { // CR LF
            ++pos;
            break;
        } else {
            field.push_back(c); // a lone CR is text
        }
    }
    fields.push_back(std::move(field));
    return true;
}

// The "path" member of one JSON object on one line, at its top level, and "path_base64"
// where the object has it: the exact native form of a path that is not valid Unicode.
bool json_path(std::string_view line, std::string& path, std::string& exact) {
    JsonObjectReader object(line);
    std::string key;
    JsonValue value;
    bool found = false;
    exact.clear();
    while (object.next(key, value)) {
        if (key == "path") {
            if (!json_string_value(value, path))
                return false;
            found = true;
        } else if (key == "path_base64") {
            std::string text;
            if (!json_string_value(value, text) || !decode_base64(text, exact))
                return false;
        }
    }
    return found && object.error().empty();
}

// The string member `name` at the top level of the JSON object on one line, if it has one.
bool json_member(std::string_view line, std::string_view name, std::string& value) {
    JsonObjectReader object(line);
    std::string key;
    JsonValue v;
    while (object.next(key, v))
        if (key == name)
            return json_string_value(v, value);
    return false;
}

constexpr char kExact = '\x01'; // starts the key of a path kept in its exact native form

// A line as an error message quotes it.
std::string what_was_found(std::string_view line) {
    const std::string quoted = quoted_line(line);
    return quoted.front() == '\'' ? "found " + quoted : quoted;
}

// A JSON number, literal, string or array as a whole line: no CSV header looks like that.
bool looks_like_json(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    if (line == "null" || line == "true" || line == "false")
        return true;
    if (line.empty())
        return false;
    if (line.front() == '[' || (line.front() == '"' && line.back() == '"' && line.size() > 1 &&
                                line.find(',') == std::string_view::npos))
        return true;
    std::size_t i = line.front() == '-' ? 1 : 0;
    if (i >= line.size() || !(line[i] >= '0' && line[i] <= '9'))
        return false;
    for (; i < line.size(); ++i)
        if (!((line[i] >= '0' && line[i] <= '9') || line[i] == '.' || line[i] == 'e' ||
              line[i] == 'E' || line[i] == '+' || line[i] == '-'))
            return false;
    return true;
}

// Whether the shown text of a path gives it back: well-formed UTF-8 (POSIX) or UTF-16 without
// a lone surrogate (Windows).
bool shows_itself(NativeView path, const std::string& shown) {
#ifdef _WIN32
    (void)shown;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const wchar_t u = path[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < path.size() && path[i + 1] >= 0xDC00 &&
            path[i + 1] <= 0xDFFF)
            ++i;
        else if (u >= 0xD800 && u <= 0xDFFF)
            return false;
    }
    return true;
#else
    // Well-formed bytes are shown as they are; each other byte becomes U+FFFD.
    return shown.size() == path.size() && NativeView(shown) == path;
#endif
}

// The exact key of a path that the shown text does not give back.
void exact_key(NativeView path, std::string& key) {
    key.assign(1, kExact);
#ifdef _WIN32
    for (const wchar_t u : path) {
        key.push_back(static_cast<char>(u & 0xFF));
        key.push_back(static_cast<char>((u >> 8) & 0xFF));
    }
#else
    key.append(path);
#endif
}

} // namespace

// Two independent 64-bit hashes of a key: an earlier list of a million paths is held in a
// few tens of megabytes, and two different paths share both only by a chance of about 2^-128.
Baseline::Key Baseline::key_of(std::string_view key) {
    // The second: eight bytes at a time, multiplied and folded.
    std::uint64_t b = 0x9E3779B97F4A7C15ull ^ (key.size() * 0xC2B2AE3D27D4EB4Full);
    for (std::size_t i = 0; i < key.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, key.data() + i, std::min<std::size_t>(8, key.size() - i));
        b = (b ^ word) * 0xFF51AFD7ED558CCDull;
        b ^= b >> 32;
    }
    return {std::hash<std::string_view>{}(key), b};
}

void Baseline::add(std::string_view key) {
    Earlier& e = paths_[key_of(key)];
    if (e.count++ == 0 && keep_paths_) {
        e.at = texts_.size();
        e.size = static_cast<std::uint32_t>(key.size());
        texts_.append(key);
    }
    ++earlier_;
}

std::vector<std::string> Baseline::gone_paths() const {
    std::vector<const Earlier*> left;
    if (!keep_paths_)
        return {};
    for (const auto& [key, e] : paths_)
        if (e.count > 0)
            left.push_back(&e);
    std::sort(left.begin(), left.end(),
              [](const Earlier* a, const Earlier* b) { return a->at < b->at; });
    std::vector<std::string> out;
    for (const Earlier* e : left) {
        std::string_view key = std::string_view(texts_).substr(e->at, e->size);
        std::string shown;
        if (!key.empty() && key[0] == kExact) {
            key.remove_prefix(1);
#ifdef _WIN32
            std::wstring units;
            for (std::size_t i = 0; i + 1 < key.size(); i += 2)
                units.push_back(
                    static_cast<wchar_t>(static_cast<unsigned char>(key[i]) |
                                         (static_cast<unsigned char>(key[i + 1]) << 8)));
            shown = display_utf8(units);
#else
            shown = display_utf8(NativeView(key));
#endif
        } else {
            shown.assign(key);
        }
        for (std::uint32_t k = 0; k < e->count; ++k)
            out.push_back(shown);
    }
    return out;
}

bool Baseline::load(const NativeString& file, std::string& error) {
    return open(file, error) && read(error);
}

bool Baseline::open(const NativeString& file, std::string& error) {
    file_ = file;
    in_.open(std::filesystem::path(file), std::ios::binary);
    if (!in_) {
        error = "cannot open " + display_utf8(file);
        return false;
    }
    return true;
}

bool Baseline::read(std::string& error) {
    std::ifstream& in = in_;
    const NativeString& file = file_;
    // Read a block at a time; whole records (lines, or CSV records whose line breaks lie
    // outside quotes) are parsed, the rest waits for the next block.
    std::string buffer;
    std::size_t scanned = 0;
    bool quoted = false;
    State state;
    std::vector<char> block(1 << 20);
    for (;;) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        buffer.append(block.data(), got);
        const bool last = got < block.size();
        if (in.bad()) {
            error = "cannot read " + display_utf8(file);
            return false;
        }
        std::size_t cut = 0;
        for (; scanned < buffer.size(); ++scanned) {
            if (buffer[scanned] == '"')
                quoted = !quoted;
            else if (buffer[scanned] == '\n' && !quoted)
                cut = scanned + 1;
        }
        if (last)
            cut = buffer.size();
        if (!parse_records(std::string_view(buffer).substr(0, cut), state, error)) {
            error = display_utf8(file) + ": " + error;
            return false;
        }
        buffer.erase(0, cut);
        scanned -= cut;
        if (last)
            break;
    }
    if (state.stage == State::Start) {
        error = display_utf8(file) + ": empty file: no header row";
        return false;
    }
    return true;
}

bool Baseline::parse(std::string_view text, std::string& error) {
    State state;
    if (!parse_records(text, state, error))
        return false;
    if (state.stage == State::Start) {
        error = "empty file: no header row";
        return false;
    }
    return true;
}

bool Baseline::parse_records(std::string_view text, State& state, std::string& error) {
    if (state.stage == State::Start) {
        if (text.substr(0, kBom.size()) == kBom)
            text.remove_prefix(kBom.size());
        const std::size_t first = text.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos)
            return true; // nothing yet
        state.stage = text[first] == '{' ? State::Json : State::CsvHeader;
        // A JSON value other than an object is no list of either kind.
        const std::string_view line = text.substr(first, text.find('\n', first) - first);
        if (state.stage == State::CsvHeader && looks_like_json(line)) {
            error = "line 1 is no JSON object with a path: " + what_was_found(line);
            return false;
        }
    }
    if (state.stage == State::Json) {
        std::string path, exact;
        for (std::size_t pos = 0; pos < text.size();) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string_view::npos)
                end = text.size();
            const std::string_view line = text.substr(pos, end - pos);
            pos = end + 1;
            ++state.line_no;
            if (line.find_first_not_of(" \t\r") == std::string_view::npos)
                continue;
            // A list from a run that writes the header record starts with it; one from before
            // starts with its first hit.
            if (!state.any && json_member(line, "record", path) && path == "header") {
                state.any = true;
                std::string schema;
                if (!json_member(line, "schema", schema) || schema != kScanSchema) {
                    error = "line " + std::to_string(state.line_no) + " is a header record " +
                            (schema.empty() ? std::string("without a schema")
                                            : "of schema '" + schema + "'") +
                            ", not of " + kScanSchema + ": a list this version cannot read";
                    return false;
                }
                continue;
            }
            state.any = true;
            if (!json_path(line, path, exact)) {
                error = "line " + std::to_string(state.line_no) +
                        " is no JSON object with a path: " + what_was_found(line);
                return false;
            }
            add(exact.empty() ? path : kExact + exact);
        }
        return true;
    }
    std::size_t pos = 0;
    std::vector<std::string> fields;
    bool cut = false;
    auto cut_short = [&] {
        error = "the file ends inside a quoted field, cut short: its last path is not known";
        return false;
    };
    if (state.stage == State::CsvHeader) {
        if (!csv_record(text, pos, fields, cut))
            return true;
        if (cut)
            return cut_short();
        state.column = fields.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i] == "path")
                state.column = i;
            state.per_rule |= fields[i] == "rule";
        }
        if (state.column == fields.size()) {
            std::string header;
            for (const std::string& f : fields)
                header += (header.empty() ? "" : ",") + f;
            error = "no path column in the header row: " + what_was_found(header);
            return false;
        }
        state.stage = State::Csv;
    }
    // A rules run writes one row per rule broken: the rows of one hit follow each other.
    while (csv_record(text, pos, fields, cut)) {
        if (cut)
            return cut_short();
        if (fields.size() == 1 && fields[0].empty())
            continue; // an empty last line
        if (state.column >= fields.size())
            continue;
        if (state.per_rule && state.any && fields[state.column] == state.last)
            continue;
        state.last = fields[state.column];
        state.any = true;
        add(state.last);
    }
    return true;
}

bool Baseline::seen(NativeView path) {
    auto use = [&](const std::string& key) {
        const auto it = paths_.find(key_of(key));
        if (it == paths_.end() || it->second.count == 0)
            return false;
        --it->second.count;
        ++matched_;
        return true;
    };
    scratch_.clear();
    append_display_utf8(scratch_, path);
    if (shows_itself(path, scratch_))
        return use(scratch_);
    // JSON Lines keep such a path exactly; a CSV has only its shown text.
    std::string exact;
    exact_key(path, exact);
    return use(exact) || use(scratch_);
}

} // namespace kestovar
