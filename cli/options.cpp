/*
 * Turns the command line into an Options value or a single usage error, and holds the help and
 * version texts. parse_arguments goes through the arguments once: long options are looked up in
 * kLongOptions and stored by set, short ones are stored directly, and the rest collect as
 * operands. Combinations are checked only after that, since options and operands may come in any
 * order. The checks stop at the first error and then part ways: saved scans, applying or undoing,
 * a rules run, or a threshold run. Rules must be built before replace_char_error can look at them.
 */
#include "options.h"

#include "console.h"
#include "result_lines.h"
#include "scan_messages.h"
#include "threshold.h"
#include "walk_choice.h"

#include <array>

#ifndef KESTOVAR_VERSION
// Used when the build defines no version. A build that does define one must give a string literal
// or something that converts to const char*, since version_number returns it as a std::string.
#define KESTOVAR_VERSION "unknown"
#endif

namespace kestovar::cli {

using namespace check;

namespace {

// One value for each action in set, not for each option: the options that add a rule share
// Opt::Rule and differ by LongOption::rule. A new value needs an entry in kLongOptions to be
// reachable and a case in set to have any effect.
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
    Walk,
    NtfsImage,
    Verbose,
    Propose,
    Apply,
    Undo,
    Journal,
    DryRun,
    MinName,
    ReplaceChar,
    Exclude,
    ExcludeFrom,
    OneFileSystem,
    Label,
    From
};

// One row of the long option table. The order of the rows shows in two places: the possibilities
// listed for an ambiguous prefix, and rule_option_name, which returns the first row that fits.
struct LongOption {
    // Without the leading dashes; the messages add them.
    const char* name;
    Opt opt;
    // True for an option that needs a value of any sort, so also for a number such as that of
    // --min-name or a text such as that of --label.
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
    // How the folders are read.
    LongOption{"walk", Opt::Walk, true},
    LongOption{"ntfs-image", Opt::NtfsImage, true},
    LongOption{"verbose", Opt::Verbose, false},
    // Fixing.
    LongOption{"propose", Opt::Propose, true},   LongOption{"apply", Opt::Apply, true},
    LongOption{"undo", Opt::Undo, true},         LongOption{"journal", Opt::Journal, true},
    LongOption{"dry-run", Opt::DryRun, false},   LongOption{"min-name", Opt::MinName, true},
    LongOption{"replace-char", Opt::ReplaceChar, true},
    // What the walk leaves out.
    LongOption{"exclude", Opt::Exclude, true},
    LongOption{"exclude-from", Opt::ExcludeFrom, true},
    LongOption{"one-file-system", Opt::OneFileSystem, false},
    // What names the run in its lists.
    LongOption{"label", Opt::Label, true},
    // Saved scans in place of a walk.
    LongOption{"from", Opt::From, true},
};
// clang-format on

// Options are ASCII; an argument is compared with them unit by unit.
bool equals_ascii(NativeView text, std::string_view ascii) {
    // Comparing sizes first keeps ascii[i] within range below and stops a mere prefix from
    // counting as equal.
    if (text.size() != ascii.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] != static_cast<NativeChar>(ascii[i]))
            return false;
    return true;
}

// An abbreviation fits when it equals the start of the full name: "ver" is compared with the first
// three letters of "version" and of "verbose", and fits both. An empty text fits every name.
bool is_prefix(NativeView text, std::string_view ascii) {
    return text.size() <= ascii.size() && equals_ascii(text, ascii.substr(0, text.size()));
}

// Values of the fixing options that are no file, checked once all are read.
struct FixValues {
    // Unset means the option was not given, and the default in Options then stays. The raw text is
    // kept because fix_options_error quotes it when it is refused.
    std::optional<NativeString> min_name, replace_char;
};

// Stores one long option. For an option without a value, file is empty and not looked at. Most
// values simply replace an earlier one, so the last --txt wins, while rules, excludes and --from
// files add up in the order given. Nothing is validated here; parse_arguments does that once all
// arguments are read.
void set(Options& o, const LongOption& option, const NativeString& file, FixValues& fix) {
    switch (option.opt) {
    case Opt::Propose:
        o.propose = file;
        break;
    case Opt::Apply:
        o.apply = file;
        break;
    case Opt::Undo:
        o.undo = file;
        break;
    case Opt::Journal:
        o.journal = file;
        break;
    case Opt::DryRun:
        o.dry_run = true;
        break;
    case Opt::MinName:
        fix.min_name = file;
        break;
    case Opt::ReplaceChar:
        fix.replace_char = file;
        break;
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
        // The row of the table says which rule option it was, so one case serves --target, --map,
        // --max-path and the others like them.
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
    case Opt::Walk:
        o.walk_text = file;
        break;
    case Opt::NtfsImage:
        o.ntfs_image = file;
        break;
    case Opt::Verbose:
        o.verbose = true;
        break;
    case Opt::Exclude:
        // The flag tells a pattern (false) from a file of patterns (true). Both kinds go into one
        // list so that their order relative to each other on the command line is kept for
        // build_excludes.
        o.exclude_arguments.push_back({false, file});
        break;
    case Opt::ExcludeFrom:
        o.exclude_arguments.push_back({true, file});
        break;
    case Opt::OneFileSystem:
        o.one_file_system = true;
        break;
    case Opt::Label:
        o.label = file;
        break;
    case Opt::From:
        o.from.push_back(file);
        break;
    }
}

// An option that was not given is not standard output. Only the exact text "-" counts, so "./-"
// still names a file.
bool is_stdout(const std::optional<NativeString>& file) {
    return file && equals_ascii(*file, "-");
}

// Saved scans hold their folders, their threshold or rules, and what their walks left out.
std::string from_options_error(const Options& o, const std::vector<NativeString>& operands) {
    // Comes first so that --apply or --undo is named as the conflict. It also means that
    // fix_options_error, called next for a --from run, sees neither of them set.
    if (o.apply || o.undo)
        return std::string(o.apply ? "--apply" : "--undo") + " reads no saved scans: --from " +
               "does not apply";
    if (!operands.empty())
        return "--from takes the place of THRESHOLD and FOLDER: the saved scans hold them";
    if (!o.rule_arguments.empty())
        return "--from takes no rules: the saved scans hold the rules they were made with";
    if (o.label)
        return "--from names each hit by its saved scan's label: --label does not apply";
    if (!o.exclude_arguments.empty() || o.one_file_system || o.walk_text || o.ntfs_image ||
        o.verbose)
        return std::string("--from walks no folders: ") +
               (o.exclude_arguments.empty() && !o.one_file_system
                    ? "--walk, --ntfs-image and --verbose do"
                    : "what to leave out was chosen when the scans were made");
    // The value may be empty, as in "--from=", or "-", which elsewhere stands for standard output
    // and is no file to read a scan from. The first such value is reported.
    for (const NativeString& file : o.from)
        if (file.empty() || equals_ascii(file, "-"))
            return "--from needs a file, not '" + display_utf8(file) + "'";
    return {};
}

// The fixing options' own rules: --apply and --undo stand alone (the list and the journal
// hold the run's operands), the others belong to one of the three steps.
std::string fix_options_error(Options& o, const FixValues& fix,
                              const std::vector<NativeString>& operands) {
    const bool alone = o.apply || o.undo;
    // Once this has passed, alone means exactly one of the two is set, so the messages below can
    // choose their wording by o.apply alone.
    if (o.apply && o.undo)
        return "--apply and --undo cannot be given together";
    if (alone) {
        if (!operands.empty())
            return std::string(o.apply ? "--apply" : "--undo") +
                   " takes no THRESHOLD or FOLDER operands: the " + (o.apply ? "list" : "journal") +
                   " holds them";
        // The list or journal already fixes what is to be renamed, so whatever would choose hits,
        // names or reports is refused. --dry-run and --quiet are not among them and may be given
        // with either.
        if (!o.rule_arguments.empty() || o.propose || o.plan || o.baseline || o.txt || o.docx ||
            o.csv || o.json || o.html || o.null || fix.min_name || fix.replace_char)
            return std::string(o.apply ? "--apply" : "--undo") +
                   " takes no rules or reports: the run that made the " +
                   (o.apply ? "list" : "journal") + " gave them";
        // --apply may name a journal to write; the value of --undo is itself the journal.
        if (o.undo && o.journal)
            return "--undo names its journal itself: --journal does not apply";
        // Leaves early because the checks below are for runs without --apply and --undo, where
        // --dry-run and --journal have no meaning.
        return {};
    }
    if (o.dry_run || o.journal)
        return std::string(o.dry_run ? "--dry-run" : "--journal") + " belongs to --apply or --undo";
    // Both values only shape proposed names, so they are refused without a list to write, even if
    // they are well formed.
    if ((fix.min_name || fix.replace_char) && !o.propose)
        return std::string(fix.min_name ? "--min-name" : "--replace-char") +
               " belongs to --propose";
    if (o.propose && is_stdout(o.propose))
        return "--propose needs a file for its list";
    // Converted only here, after the combination checks, so a misplaced option is reported as such
    // before its value is looked at.
    if (fix.min_name) {
        const std::string text = display_utf8(*fix.min_name);
        std::uint64_t n = 0;
        // One to five characters, so an accepted number is at most 99999 and n cannot overflow for
        // it. A longer text may wrap n, which does no harm because ok is already false.
        bool ok = !text.empty() && text.size() < 6;
        // Builds the number digit by digit: "12" gives 0 * 10 + 1 = 1, then 1 * 10 + 2 = 12. A
        // character that is no digit adds a meaningless amount to n, but ok stays false from then
        // on and n is not used.
        for (const char c : text) {
            ok = ok && c >= '0' && c <= '9';
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        // The test for zero also refuses forms such as "000", which pass the digit check.
        if (!ok || n == 0)
            return "invalid --min-name '" + text + "': a whole number of characters, 1 or more";
        o.min_name = n;
    }
    if (fix.replace_char) {
        const std::u16string text = display_text(*fix.replace_char);
        // Zero stands for "no single character": a text that is empty, or that fits neither branch
        // below, leaves it so and is refused by the check that follows.
        char32_t c = 0;
        // The text is UTF-16, so a character above U+FFFF takes two units that are joined here.
        // For U+1F600 they are D83D and DE00: (D83D - D800) << 10 is F400, DE00 - DC00 is 200, and
        // 10000 + F400 + 200 gives 1F600.
        if (text.size() == 1)
            c = text[0];
        else if (text.size() == 2 && text[0] >= 0xD800 && text[0] <= 0xDBFF)
            c = 0x10000 + ((char32_t(text[0]) - 0xD800) << 10) + (char32_t(text[1]) - 0xDC00);
        // Besides control characters, this refuses both path separators, which would split a name
        // in two, and the dot and the space, which Windows does not keep at the end of a name.
        // U+FFFD is what decoders commonly put in place of bytes they cannot read, so it is no
        // real choice.
        if (c == 0 || c < 0x20 || c == U'/' || c == U'\\' || c == U'.' || c == U' ' || c == 0xFFFD)
            return "invalid --replace-char '" + display_utf8(*fix.replace_char) +
                   "': one character that a name may hold anywhere";
        // Reached only for an accepted character; without the option, the default from Options
        // stays and replace_char_error checks that one just the same.
        o.replace_char = c;
    }
    return {};
}

} // namespace

// Needs o.rules filled, so it can run only after the rules are known. It tests the character in
// use, given or default: a rule that forbids '_' makes a plain --propose fail with a message about
// '_'. The first rule that refuses the character is named.
std::string replace_char_error(const Options& o) {
    // The character that takes a refused one's place must not be refused itself.
    for (const Rule& rule : o.rules.rules) {
        // Only these two kinds of rule are looked at for single characters. A character refused
        // merely at the start or end of a name counts too, because a replacement may land at
        // either edge.
        const bool refused = (rule.kind == RuleKind::ForbiddenChars &&
                              rule.chars.find(o.replace_char) != std::u32string::npos) ||
                             (rule.kind == RuleKind::NameEdges &&
                              (rule.no_start.find(o.replace_char) != std::u32string::npos ||
                               rule.no_end.find(o.replace_char) != std::u32string::npos));
        if (o.propose && refused)
            return "--replace-char '" + utf8_of(std::u32string(1, o.replace_char)) +
                   "' is refused by " + rule.name;
    }
    return {};
}

// Looks at the five reports only. --propose is left out because fix_options_error refuses "-" for
// it.
bool Options::report_to_stdout() const {
    return is_stdout(txt) || is_stdout(docx) || is_stdout(csv) || is_stdout(json) ||
           is_stdout(html);
}

// An empty error means the options can be used, as far as the chosen kind of run fills them: with
// --from, --apply or --undo, the threshold, the rules and the folders keep their defaults. On an
// error the options may be half filled and should not be relied on.
ParseResult parse_arguments(const std::vector<NativeString>& args) {
    ParseResult result;
    Options& o = result.options;
    std::vector<NativeString> operands;
    FixValues fix;
    // Set by "--"; everything after it is an operand, so a folder whose name starts with a dash
    // can be given.
    bool options_end = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const NativeString& arg = args[i];
        // A lone "-" and an empty argument are operands too, being shorter than two units. Testing
        // the size first also makes arg[0] and the later arg[1] valid to read.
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
            // The first '=' ends the name, so "--exclude=a=b" has the value "a=b". Without one, eq
            // is npos and the substr below takes the whole body as the name.
            const std::size_t eq = body.find(NativeChar('='));
            const NativeView name = body.substr(0, eq);
            const LongOption* found = nullptr;
            std::string candidates;
            int matches = 0;
            // An exact name wins at once, whatever prefixes were counted before it; otherwise
            // every name that starts with the text is counted. "--exclude" is thus taken although
            // "--exclude-from" starts the same way, while "--exc" fits both and is refused as
            // ambiguous.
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
                // A value after '=' may be empty and still counts as given. Comparing with npos,
                // not testing for an empty value, is what keeps "--txt=" from taking the next
                // argument.
                if (eq != NativeView::npos) {
                    file = NativeString(body.substr(eq + 1));
                } else if (i + 1 < args.size()) {
                    // Moves the loop past the value. The next argument is taken whatever it looks
                    // like, so in "--txt --csv" the text "--csv" becomes the file name.
                    file = args[++i];
                } else {
                    result.error =
                        std::string("option '--") + found->name + "' requires an argument";
                    return result;
                }
            } else if (eq != NativeView::npos) {
                // Names the option in full even if it was abbreviated: "--qui=1" is reported as
                // '--quiet'.
                result.error =
                    std::string("option '--") + found->name + "' doesn't allow an argument";
                return result;
            }
            set(o, *found, file, fix);
            // Tested inside the loop so that a later mistake cannot hide the help. An error in an
            // earlier argument has already returned by now.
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
                // Shows only the unit that failed, not the whole bundle: "-0z" reports 'z'. A
                // negative number such as "-5" also ends here, unless it follows "--".
                result.error =
                    "invalid option -- '" + display_utf8(NativeView(arg).substr(k, 1)) + "'";
                return result;
            }
        }
    }
    if (o.help || o.version)
        return result;

    // JSON is counted separately so that a clash with it gets a message of its own.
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
    // The two checks above have refused every case of two or more, so from here on the count is 0
    // or 1 and "== 1" means that some report takes standard output.
    to_stdout += is_stdout(o.json) ? 1 : 0;
    // The plan, the paths of --null and a report each need standard output for themselves. If both
    // conflicts apply, the one with the report is told.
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

    // Checked ahead of the split below, so a blank label is reported as blank in a --from run as
    // well.
    if (o.label && is_blank(argument_text(*o.label))) {
        result.error = "--label needs a text: the name its lists give this run";
        return result;
    }
    // Returns before the excludes, the walk options and the rules are built, since
    // from_options_error allows none of them here. The fixing options are still checked, as a
    // proposal can be made from saved scans.
    if (!o.from.empty()) {
        result.error = from_options_error(o, operands);
        if (result.error.empty())
            result.error = fix_options_error(o, fix, operands);
        return result; // the rest comes from the saved scans (load_saved_scans)
    }
    result.error = build_excludes(o.exclude_arguments, o.excludes);
    // Each check runs only while no error stands, so the first message is not overwritten by a
    // later one.
    if (result.error.empty())
        result.error = check_walk_options(o);
    if (result.error.empty())
        result.error = fix_options_error(o, fix, operands);
    // Applying and undoing take no operands and no rules, so they must leave before the missing
    // threshold below would be reported as an error.
    if (!result.error.empty() || o.apply || o.undo)
        return result;

    // A rules run takes no threshold: every operand is a folder.
    result.error = build_rules(o.rule_arguments, o.rules, o.maps);
    if (!result.error.empty())
        return result;
    result.error = replace_char_error(o);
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
    // The text is stored before it is parsed because the error message quotes it. With no operands
    // the threshold stays unset and the branch below says that none was given.
    if (!operands.empty()) {
        o.threshold_text = argument_text(operands.front());
        threshold = parse_threshold(o.threshold_text);
    }
    if (!threshold) {
        // The window's message, then what was given in its place.
        result.error = kInvalidThresholdMessage;
        if (operands.empty()) {
            result.error += " No THRESHOLD was given.";
            return result;
        }
        result.error += " THRESHOLD '" + o.threshold_text.toStdString() +
                        "' is not a whole number written in decimal digits";
        // Looks for a number among the later operands to explain swapped ones: for "/data 200",
        // "/data" does not parse but "200" does, so the hint about the order is added. One match
        // is enough.
        for (std::size_t i = 1; i < operands.size(); ++i)
            if (parse_threshold(argument_text(operands[i]))) {
                result.error += "; THRESHOLD comes before the FOLDERs";
                break;
            }
        result.error += ".";
        return result;
    }
    o.threshold = *threshold;
    // The threshold is set only if there was a first operand, so begin() + 1 is valid; with the
    // threshold alone the range is empty and the missing folder is reported.
    o.folders.assign(operands.begin() + 1, operands.end());
    if (o.folders.empty())
        result.error = kNoFoldersMessage;
    return result;
}

std::string help_text() {
    // The values in parentheses for --min-name and --replace-char repeat the defaults in Options
    // and must be changed together with them. The walk and rule options bring their own text,
    // which is appended at the end.
    return "Usage: kestovar-scan [OPTION]... THRESHOLD FOLDER...\n"
           "  or:  kestovar-scan [-q] [--dry-run] [--journal=JOURNAL] --apply=FILE\n"
           "  or:  kestovar-scan [-q] [--dry-run] --undo=JOURNAL\n"
           "  or:  kestovar-scan [OPTION]... --from=FILE...\n"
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
           "                      folder above a long path or that is one, the long paths\n"
           "                      its rename alone fixes that no row above it fixes, those\n"
           "                      at or beneath it, those that no rename of it alone fixes,\n"
           "                      and how many characters its name must lose; ranked\n"
           "                      greedily, the one that fixes most of those left first\n"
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
           "      --propose=FILE  save new names that fix what was found to FILE (CSV, or\n"
           "                      JSON Lines where FILE ends in .jsonl), to be edited\n"
           "      --min-name=N  with --propose: cut no name below N characters (8)\n"
           "      --replace-char=C  with --propose: C for a refused character (_)\n"
           "      --label=TEXT  name this run (a server, a share, a wave of a migration) in\n"
           "                      the --json header and in a last label column of --csv\n"
           "      --from=FILE   read the hits from FILE, the --json list of an earlier run,\n"
           "                      in place of THRESHOLD and FOLDER, which it holds; give\n"
           "                      it again for each server or share, and every list and\n"
           "                      report merges them, naming each hit's label (or host)\n"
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
           "Ctrl-C, SIGTERM or SIGHUP ends it by that signal once it has cleaned up (on\n"
           "Windows, Ctrl-C or Ctrl-Break, with status 130).\n"
           "\n"
           "Fixing (see FIXING in the manual):\n"
           "      --apply=FILE  check the whole list FILE that --propose saved (edited or\n"
           "                      not), refuse it naming the row if any row is wrong, else\n"
           "                      rename each entry that is still the one scanned, never\n"
           "                      replacing a name, journaled; then scan again\n"
           "      --journal=JOURNAL  with --apply: the journal (default: FILE.journal)\n"
           "      --undo=JOURNAL  put back every rename of JOURNAL, the newest first\n"
           "      --dry-run     with --apply or --undo: print what would be done, change\n"
           "                      nothing\n"
           "--apply and --undo take no THRESHOLD, rules or FOLDER: the list holds them.\n"
           "Either may be run again after it was killed, and finishes the job exactly.\n" +
           walk_help_text() + rules_help_text();
}

std::string rule_option_name(RuleOption option) {
    // Opt::Rule has to be tested as well: entries such as "null" carry the default
    // RuleOption::Target, so comparing the rule alone would return "--null" for Target.
    for (const LongOption& lo : kLongOptions)
        if (lo.opt == Opt::Rule && lo.rule == option)
            return std::string("--") + lo.name;
    return {};
}

std::string version_number() {
    return KESTOVAR_VERSION;
}

std::string version_text() {
    // Starting from a std::string makes each + join text; two plain literals could not be added.
    return std::string("kestovar-scan (Kestovar) ") + KESTOVAR_VERSION +
           "\n"
           "Copyright (C) 2026 The Kestovar developers.\n"
           "License MIT: <https://opensource.org/licenses/MIT>.\n"
           "This is free software: you are free to change and redistribute it.\n"
           "There is NO WARRANTY, to the extent permitted by law.\n";
}

} // namespace kestovar::cli
