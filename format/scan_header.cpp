/*
 * Writes the header record of a scan as one line of JSON, appended to the caller's buffer in three
 * steps. append_header_head leaves the "unreadable" array open, append_header_unreadable adds one
 * object to it per call, and append_header_tail closes the array and the record. The output is
 * valid JSON only if the steps run in that order. utc_seconds_text turns the start and end times
 * into text without using the system's time zone.
 */
#include "scan_header.h"

#include "decimal.h"
#include "rule_formats.h"

namespace kestovar {

namespace {

void append_two(std::string& out, unsigned n) {
    out.push_back(static_cast<char>('0' + n / 10));
    out.push_back(static_cast<char>('0' + n % 10));
}

// The comma comes first, so this fits only after an earlier member of the same object.
void append_key(std::string& out, std::string_view key) {
    out.push_back(',');
    append_json_string(out, key);
    out.push_back(':');
}

void append_strings(std::string& out, const std::vector<std::string>& texts) {
    out.push_back('[');
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        append_json_string(out, texts[i]);
    }
    out.push_back(']');
}

} // namespace

std::uint64_t ScanHeader::folders_left_out() const {
    std::uint64_t n = 0;
    for (const LeftOut& l : left_out)
        n += l.folders;
    return n;
}

std::string utc_seconds_text(std::int64_t seconds) {
    // The civil date of a day count (days since 1970-01-01), as in the proleptic Gregorian
    // calendar, by eras of 400 years.
    std::int64_t days = seconds / 86400;
    // Division truncates towards zero, so a time before 1970 leaves a negative rest. For -1
    // second, days 0 and rest -1 become days -1 and rest 86399, which gives 1969-12-31T23:59:59Z.
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // The shift makes day 0 fall on 0000-03-01. Years then start in March, so a leap day is the
    // last day of its year and cannot move the months before it.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. For 1970-01-01, doy is 306 and mp is 10, so day is 306 - 306 +
    // 1 = 1 and month is 10 - 9 = 1; January and February belong to the next civil year, hence the
    // 1 added to 1969.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);

    std::string out;
    const std::string y = std::to_string(year);
    out.append(y.size() < 4 ? 4 - y.size() : 0, '0').append(y);
    out.push_back('-');
    append_two(out, month);
    out.push_back('-');
    append_two(out, day);
    out.push_back('T');
    append_two(out, static_cast<unsigned>(rest / 3600));
    out.push_back(':');
    append_two(out, static_cast<unsigned>(rest / 60 % 60));
    out.push_back(':');
    append_two(out, static_cast<unsigned>(rest % 60));
    out.push_back('Z');
    return out;
}

void append_header_head(std::string& out, const ScanHeader& h) {
    out.append("{\"record\":\"header\",\"schema\":");
    append_json_string(out, kScanSchema);
    out.append(",\"tool\":\"kestovar-scan\"");
    append_key(out, "version");
    append_json_string(out, h.version);
    append_key(out, "label");
    if (h.label)
        append_json_string(out, *h.label);
    else
        out.append("null");
    append_key(out, "host");
    append_json_string(out, h.host);
    append_key(out, "operands");
    append_strings(out, h.operands);
    append_key(out, "threshold");
    // The threshold goes out unquoted and unchecked as a JSON number, so it must hold digits only;
    // an empty one becomes null.
    out.append(h.threshold.empty() ? std::string_view("null") : std::string_view(h.threshold));
    append_key(out, "rules");
    append_strings(out, h.rules);
    append_key(out, "maps");
    out.push_back('[');
    for (std::size_t i = 0; i < h.maps.size(); ++i) {
        out.append(i == 0 ? "{\"from\":" : ",{\"from\":");
        append_json_string(out, h.maps[i].from);
        out.append(",\"to\":");
        append_json_string(out, h.maps[i].to);
        out.push_back('}');
    }
    out.push_back(']');
    append_key(out, "started");
    append_json_string(out, utc_seconds_text(h.started));
    append_key(out, "ended");
    append_json_string(out, utc_seconds_text(h.ended));
    out.append(",\"counts\":{\"checked\":");
    append_decimal(out, h.checked);
    out.append(",\"hits\":");
    append_decimal(out, h.hits);
    out.append(",\"unreadable\":");
    append_decimal(out, h.unreadable);
    // Summed from the same entries that are listed below, so this total agrees with the "left_out"
    // array.
    out.append(",\"left_out\":");
    append_decimal(out, h.folders_left_out());
    out.append("},\"left_out\":[");
    for (std::size_t i = 0; i < h.left_out.size(); ++i) {
        out.append(i == 0 ? "{\"pattern\":" : ",{\"pattern\":");
        append_json_string(out, h.left_out[i].pattern);
        out.append(",\"folders\":");
        append_decimal(out, h.left_out[i].folders);
        out.push_back('}');
    }
    out.append("],\"unreadable\":[");
}

void append_header_unreadable(std::string& out, NativeView path, std::string_view reason,
                              bool first) {
    // append_json_path writes members without braces, so the object is opened here and closed
    // after the reason.
    out.append(first ? "{" : ",{");
    append_json_path(out, path);
    out.append(",\"reason\":");
    append_json_string(out, reason);
    out.push_back('}');
}

void append_header_tail(std::string& out) {
    out.append("]}\n");
}

} // namespace kestovar
