#include "options.h"

#include "console.h"
#include "result_lines.h"
#include "scan_messages.h"
#include "threshold.h"

#include <array>

#ifndef KESTOVAR_VERSION
#define KESTOVAR_VERSION "unknown"
#endif

namespace kestovar::cli {

using namespace check;

namespace {

enum class Opt {
    Null,
    Quiet,
    Txt,
    Docx,
    Csv,
    Help,
    Version,
    Json,
    Rule,
    Plan,
    Baseline,
    Html,
    Exclude,
    ExcludeFrom,
    OneFileSystem
};

struct LongOption {
    const char* name;
    Opt opt;
    bool takes_file;
    RuleOption rule = RuleOption::Target; // for Opt::Rule
};

// clang-format off
constexpr std::array kLongOptions{
    LongOption{"null", Opt::Null, false},       LongOption{"quiet", Opt::Quiet, false},
    LongOption{"txt", Opt::Txt, true},          LongOption{"docx", Opt::Docx, true},
    LongOption{"csv", Opt::Csv, true},          LongOption{"help", Opt::Help, false},
    LongOption{"version", Opt::Version, false},
    // A rules run.
    LongOption{"json", Opt::Json, true},
    LongOption{"target", Opt::Rule, true, RuleOption::Target},
    LongOption{"map", Opt::Rule, true, RuleOption::Map},
    LongOption{"max-path", Opt::Rule, true, RuleOption::MaxPath},
    LongOption{"max-name", Opt::Rule, true, RuleOption::MaxName},
    LongOption{"forbid-chars", Opt::Rule, true, RuleOption::ForbidChars},
    LongOption{"refuse-names", Opt::Rule, true, RuleOption::RefuseNames},
    LongOption{"no-start", Opt::Rule, true, RuleOption::NoStart},
    LongOption{"no-end", Opt::Rule, true, RuleOption::NoEnd},
    // What a run makes of its hits.
    LongOption{"plan", Opt::Plan, false},
    LongOption{"baseline", Opt::Baseline, true},
    LongOption{"html", Opt::Html, true},
    // What the walk leaves out.
    LongOption{"exclude", Opt::Exclude, true},
    LongOption{"exclude-from", Opt::ExcludeFrom, true},
    LongOption{"one-file-system", Opt::OneFileSystem, false},
};
// clang-format on

// Options are ASCII; an argument is compared with them unit by unit.
bool equals_ascii(NativeView text, std::string_view ascii) {
    if (text.size() != ascii.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] != static_cast<NativeChar>(ascii[i]))
            return false;
    return true;
}

bool is_prefix(NativeView text, std::string_view ascii) {
    return text.size() <= ascii.size() && equals_ascii(text, ascii.substr(0, text.size()));
}

void set(Options& o, const LongOption& option, const NativeString& file) {
    switch (option.opt) {
    case Opt::Null:
        o.null = true;
        break;
    case Opt::Quiet:
        o.quiet = true;
        break;
    case Opt::Txt:
        o.txt = file;
        break;
    case Opt::Docx:
        o.docx = file;
        break;
    case Opt::Csv:
        o.csv = file;
        break;
    case Opt::Help:
        o.help = true;
        break;
    case Opt::Version:
        o.version = true;
        break;
    case Opt::Json:
        o.json = file;
        break;
    case Opt::Rule:
        o.rule_arguments.push_back({option.rule, file});
        break;
    case Opt::Plan:
        o.plan = true;
        break;
    case Opt::Baseline:
        o.baseline = file;
        break;
    case Opt::Html:
        o.html = file;
        break;
    case Opt::Exclude:
        o.exclude_arguments.push_back({false, file});
        break;
    case Opt::ExcludeFrom:
        o.exclude_arguments.push_back({true, file});
        break;
    case Opt::OneFileSystem:
        o.one_file_system = true;
        break;
    }
}

bool is_stdout(const std::optional<NativeString>& file) {
    return file && equals_ascii(*file, "-");
}

} // namespace

bool Options::report_to_stdout() const {
    return is_stdout(txt) || is_stdout(docx) || is_stdout(csv) || is_stdout(json) ||
           is_stdout(html);
}

ParseResult parse_arguments(const std::vector<NativeString>& args) {
    ParseResult result;
    Options& o = result.options;
    std::vector<NativeString> operands;
    bool options_end = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const NativeString& arg = args[i];
        if (options_end || arg.size() < 2 || arg[0] != '-') {
            operands.push_back(arg);
            continue;
        }
        if (equals_ascii(arg, "--")) {
            options_end = true;
            continue;
        }
        if (arg[1] == '-') {
            const NativeView body = NativeView(arg).substr(2);
            const std::size_t eq = body.find(NativeChar('='));
            const NativeView name = body.substr(0, eq);
            const LongOption* found = nullptr;
            std::string candidates;
            int matches = 0;
            for (const LongOption& lo : kLongOptions) {
                if (equals_ascii(name, lo.name)) {
                    found = &lo;
                    matches = 1;
                    break;
                }
                if (is_prefix(name, lo.name)) {
                    found = &lo;
                    ++matches;
                    candidates += std::string(" '--") + lo.name + "'";
                }
            }
            if (matches == 0) {
                result.error = "unrecognized option '" + display_utf8(arg) + "'";
                return result;
            }
            if (matches > 1) {
                result.error = "option '--" + display_utf8(name) +
                               "' is ambiguous; possibilities:" + candidates;
                return result;
            }
            NativeString file;
            if (found->takes_file) {
                if (eq != NativeView::npos) {
                    file = NativeString(body.substr(eq + 1));
                } else if (i + 1 < args.size()) {
                    file = args[++i];
                } else {
                    result.error =
                        std::string("option '--") + found->name + "' requires an argument";
                    return result;
                }
            } else if (eq != NativeView::npos) {
                result.error =
                    std::string("option '--") + found->name + "' doesn't allow an argument";
                return result;
            }
            set(o, *found, file);
            if (o.help || o.version)
                return result; // as in GNU programs: what follows is not looked at
            continue;
        }
        // Bundled short options; none of them takes an argument.
        for (std::size_t k = 1; k < arg.size(); ++k) {
            if (arg[k] == '0') {
                o.null = true;
            } else if (arg[k] == 'q') {
                o.quiet = true;
            } else if (arg[k] == 'x') {
                o.one_file_system = true;
            } else {
                result.error =
                    "invalid option -- '" + display_utf8(NativeView(arg).substr(k, 1)) + "'";
                return result;
            }
        }
    }
    if (o.help || o.version)
        return result;

    int to_stdout = 0;
    for (const auto* file : {&o.txt, &o.docx, &o.csv, &o.html})
        to_stdout += is_stdout(*file) ? 1 : 0;
    if (to_stdout > 1) {
        result.error = "only one report can be written to standard output";
        return result;
    }
    if (is_stdout(o.json) && to_stdout > 0) {
        result.error = "--json and another report cannot both write to standard output";
        return result;
    }
    to_stdout += is_stdout(o.json) ? 1 : 0;
    if (o.plan && (to_stdout == 1 || o.null)) {
        result.error = to_stdout == 1
                           ? "--plan prints on standard output, where a report is written"
                           : "--plan prints a plan, not paths: --null does not apply";
        return result;
    }
    if (to_stdout == 1 && o.null) {
        result.error = "--null lists on standard output, where a report is written";
        return result;
    }

    result.error = build_excludes(o.exclude_arguments, o.excludes);
    if (!result.error.empty())
        return result;

    // A rules run takes no threshold: every operand is a folder.
    result.error = build_rules(o.rule_arguments, o.rules, o.maps);
    if (!result.error.empty())
        return result;
    if (o.rules_run()) {
        o.folders = std::move(operands);
        if (o.folders.empty())
            result.error = kNoFoldersMessage;
        return result;
    }

    // The window's own checks, in its order: the threshold first, then the folders.
    std::optional<std::uint64_t> threshold;
    if (!operands.empty()) {
        o.threshold_text = argument_text(operands.front());
        threshold = parse_threshold(o.threshold_text);
    }
    if (!threshold) {
        result.error = kInvalidThresholdMessage;
        return result;
    }
    o.threshold = *threshold;
    o.folders.assign(operands.begin() + 1, operands.end());
    if (o.folders.empty())
        result.error = kNoFoldersMessage;
    return result;
}

std::string help_text() {
    return "Usage: kestovar-scan [OPTION]... THRESHOLD FOLDER...\n"
           "List every file and folder beneath each FOLDER whose full path is longer than\n"
           "THRESHOLD characters, one line each: the path, then its length.\n"
           "\n"
           "THRESHOLD is a whole number written in decimal digits of any script.\n"
           "Each FOLDER is taken exactly as written; a relative one starts from the current\n"
           "directory. A path's length counts characters (Unicode code points).\n"
           "\n"
           "  -0, --null        print the raw path bytes instead, each followed by a NUL\n"
           "                      character, without the length\n"
           "      --txt=FILE    save the text report to FILE\n"
           "      --docx=FILE   save the Word report to FILE\n"
           "      --csv=FILE    save the list as CSV to FILE: a header row path,length,\n"
           "                      UTF-8 with a byte-order mark, CR LF row ends\n"
           "      --plan        print, in place of the list, the folders to rename: for each\n"
           "                      folder above a long path, the long paths it would fix\n"
           "                      once those before it are renamed, the long paths beneath\n"
           "                      it, those that no rename of it alone fixes, and how many\n"
           "                      characters its name must lose; the best first\n"
           "      --baseline=FILE  mark each long path as new or as found before by the run\n"
           "                      that saved FILE (its --csv or --json list), count those\n"
           "                      gone, and exit 1 only for new ones\n"
           "      --html=FILE   save a report to look at in a browser to FILE: summary,\n"
           "                      charts, the plan and the list, one file with no links out\n"
           "      --exclude=PATTERN  leave out what PATTERN matches, as a .gitignore line\n"
           "                      does: without a '/' a name at any depth, with one a path\n"
           "                      from the FOLDER; '*', '?', '[...]' and '**' as there, a\n"
           "                      trailing '/' for folders only; case is ignored on Windows\n"
           "                      only. A folder left out is not entered; nothing left out\n"
           "                      is listed or counted as checked\n"
           "      --exclude-from=FILE  read such patterns from FILE, one a line; blank lines\n"
           "                      and lines starting with '#' are skipped\n"
           "  -x, --one-file-system  stay on each FOLDER's file system: a mount point below\n"
           "                      is listed but not entered\n"
           "  -q, --quiet       show neither the progress nor the status line at the end\n"
           "      --help        display this help and exit\n"
           "      --version     output version information and exit\n"
           "\n"
           "A FILE of - means standard output; the list itself is then not printed.\n"
           "Progress is shown on standard error when it is a terminal.\n"
           "\n"
           "Exit status is 0 if no long path was found and every folder was read, 1 if a\n"
           "long path was found (with --baseline: a new one), 2 if there was trouble (a\n"
           "usage error, a report that could not be saved, a listing that could not be\n"
           "written, a folder that could not be read, a baseline that could not be read).\n"
           "Ctrl-C ends it by that signal once it has cleaned up (130 on Windows).\n" +
           rules_help_text();
}

std::string version_text() {
    return std::string("kestovar-scan (Kestovar) ") + KESTOVAR_VERSION +
           "\n"
           "Copyright (C) 2026 The Kestovar developers.\n"
           "License MIT: <https://opensource.org/licenses/MIT>.\n"
           "This is free software: you are free to change and redistribute it.\n"
           "There is NO WARRANTY, to the extent permitted by law.\n";
}

} // namespace kestovar::cli
