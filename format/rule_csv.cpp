#include "rule_formats.h"

#include <algorithm>

namespace kestovar {

using namespace check;

std::string rules_csv_header() {
    return "\xEF\xBB\xBFpath,rule,unit,length,limit,over,detail,counted_path\r\n";
}

void append_csv_field(std::string& out, std::string_view text) {
    // One pass over the text: find_first_of searches the four characters for every byte.
    const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
        return c == ',' || c == '"' || c == '\r' || c == '\n';
    });
    if (plain) {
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
