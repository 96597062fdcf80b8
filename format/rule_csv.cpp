#include "rule_formats.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kestovar {

using namespace check;

std::string rules_csv_header() {
    return "\xEF\xBB\xBFpath,rule,unit,length,limit,over,detail,counted_path\r\n";
}

bool csv_needs_quotes(std::string_view text) {
    // Eight bytes at a time (find_first_of would search the four characters for every byte): a
    // byte equal to c is a zero byte of x ^ c, and a word has a zero byte where
    // (v - 0x01..) & ~v has a high bit set.
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t x;
        std::memcpy(&x, text.data() + i, 8);
        if (zero_byte(x ^ (kOnes * ',')) | zero_byte(x ^ (kOnes * '"')) |
            zero_byte(x ^ (kOnes * '\r')) | zero_byte(x ^ (kOnes * '\n')))
            return true;
    }
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ',' || c == '"' || c == '\r' || c == '\n')
            return true;
    }
    return false;
}

void append_csv_field(std::string& out, std::string_view text) {
    if (!csv_needs_quotes(text)) {
        out.append(text);
        return;
    }
    out.push_back('"');
    for (const char c : text) {
        if (c == '"')
            out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

// One row per rule broken: the path, the rule, the unit of a limit, the length, the limit
// and the overage (for characters the count found, for names and edges 1 with limit 0), what
// was found, and the path as the destination counts it.
void append_csv_rows(std::string& out, const Hit& hit, std::string_view row_end) {
    const std::string path = display_utf8(hit.path);
    for (const Breach& b : hit.breaches) {
        append_csv_field(out, path);
        out.push_back(',');
        append_csv_field(out, b.rule->name);
        out.push_back(',');
        if (b.rule->is_limit())
            out.append(unit_key(b.rule->measure));
        out.push_back(',');
        out.append(std::to_string(b.length));
        out.push_back(',');
        out.append(std::to_string(b.limit));
        out.push_back(',');
        out.append(std::to_string(b.over));
        out.push_back(',');
        append_csv_field(out, b.detail);
        out.push_back(',');
        append_csv_field(out, hit.counted_path);
        out.append(row_end);
    }
}

} // namespace kestovar
