#include "rule_formats.h"

#include "decimal.h"

namespace kestovar {

using namespace check;

namespace {

// A folder (a link to one is no folder here) says so, so that a reader of the
// list tells folders from files without the tree at hand.
constexpr std::string_view kFolderMember = ",\"folder\":true";

void append_base64(std::string& out, const unsigned char* data, std::size_t n) {
    static const char* const digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < n; i += 3) {
        const std::uint32_t v = (std::uint32_t(data[i]) << 16) |
                                (i + 1 < n ? std::uint32_t(data[i + 1]) << 8 : 0) |
                                (i + 2 < n ? std::uint32_t(data[i + 2]) : 0);
        out.push_back(digits[(v >> 18) & 63]);
        out.push_back(digits[(v >> 12) & 63]);
        out.push_back(i + 1 < n ? digits[(v >> 6) & 63] : '=');
        out.push_back(i + 2 < n ? digits[v & 63] : '=');
    }
}

// Whether a path is not valid Unicode, so that its shown text (`shown`, its UTF-8) is not the
// path itself: on POSIX bytes that are no UTF-8, which showing replaced; on Windows an
// unpaired surrogate.
bool not_unicode(NativeView path, std::string_view shown) {
#ifdef _WIN32
    (void)shown;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto u = static_cast<char16_t>(path[i]);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < path.size() &&
            static_cast<char16_t>(path[i + 1]) >= 0xDC00 &&
            static_cast<char16_t>(path[i + 1]) <= 0xDFFF)
            ++i;
        else if (u >= 0xD800 && u <= 0xDFFF)
            return true;
    }
    return false;
#else
    return shown != path;
#endif
}

} // namespace

namespace {

// The JSON string of `utf8` (which must be UTF-8), the runs that need no escape copied whole.
// Returns whether every byte was ASCII.
bool append_escaped(std::string& out, std::string_view utf8) {
    static const char* const hex = "0123456789abcdef";
    out.push_back('"');
    bool ascii = true;
    std::size_t run = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto u = static_cast<unsigned char>(utf8[i]);
        if (u >= 0x80) {
            ascii = false;
            continue;
        }
        if (u >= 0x20 && u != '"' && u != '\\')
            continue;
        out.append(utf8.data() + run, i - run);
        run = i + 1;
        if (u < 0x20) {
            out.append("\\u00");
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 15]);
        } else {
            out.push_back('\\');
            out.push_back(static_cast<char>(u));
        }
    }
    out.append(utf8.data() + run, utf8.size() - run);
    out.push_back('"');
    return ascii;
}

void append_path_base64(std::string& out, NativeView path) {
    out.append(",\"path_base64\":\"");
#ifdef _WIN32
    std::string bytes;
    for (const wchar_t u : path) {
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>((u >> 8) & 0xFF));
    }
    append_base64(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
#else
    append_base64(out, reinterpret_cast<const unsigned char*>(path.data()), path.size());
#endif
    out.push_back('"');
}

} // namespace

// One pass over the path where it is ASCII, as nearly all are: its bytes are its shown text.
// Others are converted once, into a buffer that is used again for every hit.
void append_json_path(std::string& out, NativeView path) {
    out.append("\"path\":");
#ifndef _WIN32
    const std::size_t start = out.size();
    if (append_escaped(out, path))
        return;
    out.resize(start);
#endif
    static thread_local std::string shown;
    shown.clear();
    append_display_utf8(shown, path);
    append_escaped(out, shown);
    if (not_unicode(path, shown))
        append_path_base64(out, path);
}

void append_json_string(std::string& out, std::string_view utf8) {
    append_escaped(out, utf8);
}

void append_json_line(std::string& out, const Hit& hit) {
    out.push_back('{');
    append_json_path(out, hit.path);
    out.append(",\"counted_path\":");
    append_json_string(out, hit.counted_path);
    out.append(",\"breaks\":[");
    for (std::size_t i = 0; i < hit.breaches.size(); ++i) {
        const Breach& b = hit.breaches[i];
        out.append(i == 0 ? "{\"rule\":" : ",{\"rule\":");
        append_json_string(out, b.rule->name);
        out.append(",\"target\":");
        append_json_string(out, b.rule->target);
        if (b.rule->is_limit()) {
            out.append(",\"unit\":");
            append_json_string(out, unit_key(b.rule->measure));
        }
        out.append(",\"length\":" + std::to_string(b.length) +
                   ",\"limit\":" + std::to_string(b.limit) + ",\"over\":" + std::to_string(b.over));
        if (!b.detail.empty()) {
            out.append(",\"detail\":");
            append_json_string(out, b.detail);
        }
        out.push_back('}');
    }
    out.push_back(']');
    if (hit.kind == EntryKind::Directory)
        out.append(kFolderMember);
    out.append("}\n");
}

void append_json_line(std::string& out, NativeView path, std::uint64_t length, EntryKind kind) {
    out.push_back('{');
    append_json_path(out, path);
    out.append(",\"length\":");
    append_decimal(out, length);
    if (kind == EntryKind::Directory)
        out.append(kFolderMember);
    out.append("}\n");
}

} // namespace kestovar
