/*
 * Builds the plain text report of a rules run, either from hits kept in memory or from hits added
 * one at a time, and rewords the scan's status line. Both ways share head_text and hit_line, so
 * they give the same lines. The head holds the totals and the applied maps, so the streaming way
 * makes it in fill(), after the last add(), although it stands before the hits.
 */
#include "rules_reports.h"

#include "rule_formats.h"
#include "scan_status.h"
#include "text_report.h"

#include <QString>

namespace kestovar {

using namespace check;

namespace {

std::u16string u16(const std::string& utf8) {
    return QString::fromStdString(utf8).toStdU16String();
}

std::string paths_count(std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " path" : " paths");
}

} // namespace

std::string rules_summary_line(const RulesReport& run) {
    // Only exactly 1 takes the singular: without targets, an empty run reads "There were 0 paths
    // that break a rule."
    const std::uint64_t n = run.hits;
    std::string line =
        n == 1 ? "There was 1 path that breaks" : "There were " + paths_count(n) + " that break";
    line += " a rule";
    if (!run.rules->targets.empty()) {
        line += " of ";
        for (std::size_t i = 0; i < run.rules->targets.size(); ++i)
            line += (i == 0 ? "" : ", ") + run.rules->targets[i];
    }
    return line + ".";
}

namespace {

// The lines before the paths: the summary, the rules with how many paths break each, the
// maps, the list heading and an empty line.
std::u16string head_text(const RulesReport& run, std::u16string_view line_end) {
    std::u16string out;
    auto line = [&](const std::string& text) {
        out += u16(text);
        out += line_end;
    };
    line(rules_summary_line(run));
    line("The rules checked:");
    const std::vector<Rule>& rules = run.rules->rules;
    // hits_per_rule runs parallel to the rules and is indexed unchecked, so it needs an entry for
    // every rule, even one that no path breaks.
    for (std::size_t i = 0; i < rules.size(); ++i)
        line(rules[i].name + ": " + rules[i].description() + "; broken by " +
             paths_count(run.hits_per_rule[i]) + ".");
    for (const PathMap* map : run.applied_maps)
        line("Paths under " + display_utf8(map->given_from) + " were counted as under " +
             QString::fromStdU16String(map->given_to).toStdString() + ".");
    line("The following is the list of these paths:");
    out += line_end;
    return out;
}

// One path's line: "path | rule: what; rule: what", and " | counted as ..." after a map, in
// the form the threshold run's report has: as the results area would hold it.
std::u16string hit_line(const KeptHit& hit, std::u16string_view line_end) {
    std::string text = hit.path + " | ";
    for (std::size_t i = 0; i < hit.breaches.size(); ++i)
        text +=
            (i == 0 ? "" : "; ") + hit.breaches[i].rule->name + ": " + breach_text(hit.breaches[i]);
    // The counted path is stated only where it differs from the shown one, so an unmapped hit ends
    // after its last rule.
    if (!hit.counted_path.empty() && hit.counted_path != hit.path)
        text += " | counted as " + hit.counted_path;
    std::u16string out;
    // The text may come back as several lines, and each gets its own line end.
    for_each_report_line(QString::fromStdString(text), [&](QStringView line) {
        out.append(reinterpret_cast<const char16_t*>(line.utf16()),
                   static_cast<std::size_t>(line.size()));
        out += line_end;
    });
    return out;
}

} // namespace

Fill rules_text_report_fill(const RulesReport& run, std::u16string_view line_end) {
    // The run is captured by reference and read while the file is written, so it must stay alive
    // and unchanged until then. A false from put ends the writing early.
    return encoded_text_fill([&run, line_end](const std::function<bool(std::u16string_view)>& put) {
        if (!put(head_text(run, line_end)))
            return;
        for (const KeptHit& hit : run.kept)
            if (!put(hit_line(hit, line_end)))
                return;
    });
}

void RulesTextReportStream::add(const KeptHit& hit) {
    body_.put(hit_line(hit, line_end_));
}

Fill RulesTextReportStream::fill(const RulesReport& run) {
    return body_.fill(head_text(run, line_end_));
}

std::string rules_outcome_text(const ScanOutcome& outcome) {
    QString text = outcome_text(outcome);
    // These replacements depend on the exact wording of outcome_text; if that changes, they
    // silently leave the text as it is.
    text.replace(QStringLiteral(" long paths found"),
                 QStringLiteral(" paths breaking a rule found"));
    text.replace(QStringLiteral(" long path found"), QStringLiteral(" path breaking a rule found"));
    return text.toStdString();
}

} // namespace kestovar
