#include "json_header.h"

#include <QChar>
#include <QSysInfo>

namespace kestovar::cli {

namespace {

// The threshold as a JSON number: its digits (of any script) in ASCII, without leading zeros,
// however many there are, so that a reader gets the very number that was given.
std::string threshold_number(const QString& text) {
    std::string digits;
    for (const uint c : text.toUcs4()) {
        const int d = QChar::digitValue(c);
        if (d < 0)
            return {}; // not a threshold run's number
        if (!digits.empty() || d != 0)
            digits.push_back(static_cast<char>('0' + d));
    }
    return digits.empty() ? "0" : digits;
}

std::int64_t seconds_of(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

} // namespace

std::string host_name() {
    return QSysInfo::machineHostName().toStdString();
}

ScanHeader make_scan_header(const Options& o, const ScanOutcome& outcome, const TreeWalk& walk,
                            std::chrono::system_clock::time_point started,
                            std::chrono::system_clock::time_point ended) {
    ScanHeader h;
    h.version = version_number();
    if (o.label)
        h.label = display_utf8(*o.label);
    h.host = host_name();
    for (const NativeString& f : o.folders)
        h.operands.push_back(display_utf8(f));
    if (!o.rules_run())
        h.threshold = threshold_number(o.threshold_text);
    // Each rule option as one "--option=value" text, which reads back as the same rule; the
    // maps apart, split at their first "=" as they were read.
    for (const RuleArgument& a : o.rule_arguments) {
        const std::string value = display_utf8(a.value);
        if (a.option != RuleOption::Map) {
            h.rules.push_back(rule_option_name(a.option) + "=" + value);
            continue;
        }
        const std::size_t eq = value.find('=');
        h.maps.push_back(
            {value.substr(0, eq), eq == std::string::npos ? "" : value.substr(eq + 1)});
    }
    h.started = seconds_of(started);
    h.ended = seconds_of(ended);
    h.checked = outcome.entries_checked;
    h.hits = outcome.hits;
    h.unreadable = outcome.unreadable_count;
    // Folders only: what a pattern left out of the rest is no folder a reader lacks.
    for (PatternCount& p : left_out_by_pattern(o.excludes, o.one_file_system, walk))
        h.left_out.push_back({std::move(p.pattern), p.folders});
    return h;
}

} // namespace kestovar::cli
