/*
 * Turns the rule arguments into the RuleSet and the path maps that a run checks with, and writes
 * the help text on them. build_rules walks the arguments in order: a target adds its own rules, a
 * map goes to the list of maps, and any other option becomes one Rule that is named, filled,
 * tested for being empty and then added. Names depend on the rules already in the set, so the
 * order of the arguments shows in them. Errors come back as text, and an empty string means
 * success.
 */
#include "rule_options.h"

#include "console.h"
#include "destinations.h"
#include "threshold.h"

#include <QString>
#include <QStringList>
#include <QVector>

namespace kestovar::cli {

using namespace check;

namespace {

// toUcs4 joins surrogate pairs, so a character beyond U+FFFF becomes one element here and not two,
// and a rule compares whole characters.
std::u32string code_points(const QString& text) {
    std::u32string out;
    for (const uint c : text.toUcs4())
        out.push_back(static_cast<char32_t>(c));
    return out;
}

// A limit's number reads as a threshold does: decimal digits of any script, and a number past
// 64 bits is the largest there is, which nothing exceeds.
bool parse_number(std::u16string_view text, std::uint64_t& n) {
    const std::optional<std::uint64_t> value =
        parse_threshold(QString::fromUtf16(text.data(), static_cast<int>(text.size())));
    // On failure n keeps the value it had.
    if (!value)
        return false;
    n = *value;
    return true;
}

// The name has no leading dashes: it serves as the base of a rule's name as well as in messages,
// which put "--" before it. With no default case, a compiler can warn when a new option is left
// out.
const char* option_name(RuleOption o) {
    switch (o) {
    case RuleOption::Target:
        return "target";
    case RuleOption::Map:
        return "map";
    case RuleOption::MaxPath:
        return "max-path";
    case RuleOption::MaxName:
        return "max-name";
    case RuleOption::ForbidChars:
        return "forbid-chars";
    case RuleOption::RefuseNames:
        return "refuse-names";
    case RuleOption::NoStart:
        return "no-start";
    case RuleOption::NoEnd:
        return "no-end";
    }
    return "";
}

// A single rule is named after its option; a second one of the same option gets "-2".
std::string rule_name(const RuleSet& set, const std::string& base) {
    // Looks at all rules of the set, those a target added included, so a name is not given twice.
    auto taken = [&](const std::string& name) {
        for (const Rule& r : set.rules)
            if (r.name == name)
                return true;
        return false;
    };
    if (!taken(base))
        return base;
    // With "max-path" and "max-path-2" in the set, k = 2 is taken and k = 3 gives "max-path-3".
    for (int k = 2;; ++k)
        if (!taken(base + "-" + std::to_string(k)))
            return base + "-" + std::to_string(k);
}

} // namespace

// Splits at the first colon, then at the first slash: "400/260:utf16" gives the unit utf16, 400
// for files and 260 for folders. When it returns false the rule may be half changed, so the caller
// must drop it.
bool parse_limit(std::u16string_view text, Rule& rule) {
    rule.measure = {};
    const std::size_t colon = text.find(u':');
    if (colon != std::u16string_view::npos) {
        const std::u16string_view unit = text.substr(colon + 1);
        bool found = false;
        // The accepted spellings are those unit_key gives for the six pairs of unit and NFD,
        // compared exactly. A unit added elsewhere must be added to this list too, or its suffix
        // is refused.
        for (const bool nfd : {false, true})
            for (const Unit u : {Unit::CodePoints, Unit::Utf16, Unit::Utf8Bytes}) {
                const std::string key = unit_key({u, nfd});
                if (unit == QString::fromStdString(key).toStdU16String()) {
                    rule.measure = {u, nfd};
                    found = true;
                }
            }
        if (!found)
            return false;
        text = text.substr(0, colon);
    }
    // Without a slash this is npos, and substr(0, npos) is the whole text.
    const std::size_t slash = text.find(u'/');
    if (!parse_number(text.substr(0, slash), rule.file_limit))
        return false;
    // A single number holds for both kinds: "255" sets 255 and 255, while "255/100" overwrites the
    // second with 100 below.
    rule.folder_limit = rule.file_limit;
    return slash == std::u16string_view::npos ||
           parse_number(text.substr(slash + 1), rule.folder_limit);
}

std::string build_rules(const std::vector<RuleArgument>& args, RuleSet& rules,
                        std::vector<PathMap>& maps) {
    // An error returns at once and leaves the rules and maps of earlier arguments in place, so the
    // caller must not run with them.
    for (const RuleArgument& arg : args) {
        const QString text = argument_text(arg.value);
        const std::u16string value = text.toStdU16String();
        const std::string quoted = "'" + text.toStdString() + "'";
        Rule rule;
        rule.name = rule_name(rules, option_name(arg.option));
        switch (arg.option) {
        case RuleOption::Target:
            if (!add_target(rules, text.toStdString())) {
                std::string names;
                for (const std::string_view n : target_names())
                    names += (names.empty() ? "" : ", ") + std::string(n);
                return "unknown target " + quoted + "; the targets are " + names;
            }
            // Skips the test for an empty rule and add_rule below: the target's rules are already
            // in the set, and `rule` itself is dropped.
            continue;
        case RuleOption::Map: {
            std::string error;
            std::optional<PathMap> map = parse_map(arg.value, error);
            if (!map)
                return error;
            maps.push_back(std::move(*map));
            continue;
        }
        case RuleOption::MaxPath:
        case RuleOption::MaxName:
            rule.kind =
                arg.option == RuleOption::MaxPath ? RuleKind::PathLimit : RuleKind::NameLimit;
            if (!parse_limit(value, rule))
                return std::string("invalid limit ") + quoted + " for --" +
                       option_name(arg.option) +
                       ": give N or N/M (files, then folders), optionally with :chars, :utf16, "
                       ":bytes, :nfd-chars, :nfd-utf16 or :nfd-bytes";
            break;
        case RuleOption::ForbidChars:
            rule.kind = RuleKind::ForbiddenChars;
            rule.chars = code_points(text);
            break;
        case RuleOption::RefuseNames:
            rule.kind = RuleKind::RefusedNames;
            // Empty parts are skipped, so "CON,,PRN" gives two patterns, and "," gives none and
            // ends in the error below.
            for (const QString& pattern : text.split(u',', Qt::SkipEmptyParts))
                rule.patterns.push_back(code_points(pattern));
            break;
        case RuleOption::NoStart:
            rule.kind = RuleKind::NameEdges;
            rule.no_start = code_points(text);
            break;
        case RuleOption::NoEnd:
            rule.kind = RuleKind::NameEdges;
            rule.no_end = code_points(text);
            break;
        }
        // Catches an empty value such as "--no-end=", which would make a rule with nothing to look
        // for. Limits are exempt, as they hold numbers and parse_limit has judged them.
        if (!rule.is_limit() && rule.chars.empty() && rule.patterns.empty() &&
            rule.no_start.empty() && rule.no_end.empty())
            return std::string("option '--") + option_name(arg.option) +
                   "' needs at least one character or name";
        add_rule(rules, std::move(rule));
    }
    // Tested after the loop, so that --map may stand before the rule or target it serves.
    if (!maps.empty() && rules.empty())
        return "--map counts paths for rules: give --target or a rule as well";
    return "";
}

// Wraps the target names at 80 columns under the text of --target, so a new target needs no change
// here.
std::string rules_help_text() {
    std::string names = "                           ";
    std::size_t width = names.size();
    for (const std::string_view n : target_names()) {
        // The 2 counts the space before a name and the comma after it. At width 70 a name of 8
        // still fits (80), and one of 9 starts a new line.
        if (width + n.size() + 2 > 80) {
            names += "\n                           ";
            width = 27;
        }
        names += " " + std::string(n) + ",";
        width += n.size() + 2;
    }
    // Drops the comma after the last name.
    names.pop_back();
    return std::string(
               "\n"
               "A rules run: kestovar-scan [OPTION]... RULE... FOLDER...\n"
               "Rules instead of THRESHOLD; each may be given more than once, and every operand\n"
               "is then a FOLDER. The exit status is 1 when any rule is broken.\n"
               "      --target=NAME       check the rules of a destination, one of\n") +
           names +
           "\n"
           "      --max-path=LIMIT    a path holds at most LIMIT\n"
           "      --max-name=LIMIT    a name (of a file or a folder) holds at most LIMIT;\n"
           "                            LIMIT is N, or N/M for files, then folders, with\n"
           "                            :chars (the default), :utf16, :bytes, :nfd-chars,\n"
           "                            :nfd-utf16 or :nfd-bytes after it for the unit\n"
           "      --forbid-chars=CHARS  a name holds none of CHARS\n"
           "      --refuse-names=LIST   refuse the names of a comma-separated LIST, in any\n"
           "                            case; * stands for any characters (CON,CON.*)\n"
           "      --no-start=CHARS    a name starts with none of CHARS\n"
           "      --no-end=CHARS      a name ends with none of CHARS\n"
           "      --map=FROM=TO       count each path under the folder FROM as if FROM were\n"
           "                            TO; a URL loses its scheme and host and its escapes\n"
           "                            are decoded; FROM is a FOLDER, or beneath or above\n"
           "                            one, compared as the same folder however each is\n"
           "                            written; the deepest FROM above a path wins\n"
           "      --json=FILE         save the hits as JSON Lines to FILE, after a header\n"
           "                            record of the run (also in a threshold run)\n"
           "Each line of a rules run is the path, then in brackets every rule it breaks:\n"
           "its length in the rule's unit, the limit and how much over, or what was found.\n"
           "sharepoint counts the decoded path below the server, as Microsoft's support\n"
           "page states the limit of 400 (\"sites/hr/Shared Documents/...\", no scheme, no\n"
           "host, no escapes); its migration tools, which also count the tenant's address\n"
           "and escaped characters, are not followed.\n";
}

} // namespace kestovar::cli
