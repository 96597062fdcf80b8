#pragma once

#include "exclude_options.h"
#include "native_path.h"
#include "path_map.h"
#include "rule_options.h"
#include "rules.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestovar {
struct SavedScans;
}

namespace kestovar::cli {

// What the command line asks for.
struct Options {
    bool help = false;
    bool version = false;
    bool null = false;  // raw path bytes, each followed by NUL
    bool quiet = false; // no progress, no status line
    std::optional<NativeString> txt, docx, csv;
    bool plan = false;                    // the plan in place of the listing
    std::optional<NativeString> baseline; // an earlier run's CSV or JSON Lines
    std::optional<NativeString> html;     // the report to look at
    QString threshold_text;               // the threshold operand as text, quoted by the reports
    std::uint64_t threshold = 0;
    std::vector<NativeString> folders; // each taken as a folder line is

    // How the folders are read (walk_choice.h).
    std::optional<NativeString> walk_text;  // --walk: mft, list or auto
    std::optional<NativeString> ntfs_image; // folders inside this image
    bool verbose = false;

    // A rules run: rules (targets and single rules) instead of THRESHOLD, measured after the
    // maps; every operand is then a folder.
    std::vector<RuleArgument> rule_arguments; // as given, in order
    check::RuleSet rules;
    std::vector<check::PathMap> maps;
    std::optional<NativeString> json; // JSON Lines, one hit a line

    // What the walk leaves out: patterns in their order, and other file systems.
    std::vector<ExcludeArgument> exclude_arguments;
    Excludes excludes;
    bool one_file_system = false;
    // A name of the user's choice for this run, in the JSON header and each CSV row.
    std::optional<NativeString> label;
    bool rules_run() const { return !rules.empty(); }

    // Saved scans (--json outputs) in place of the folders and of the threshold or rules: the
    // files as given, then, once load_saved_scans() has read their headers, the scans.
    std::vector<NativeString> from;
    std::shared_ptr<SavedScans> saved;

    // Fixing: a list of renames from this run; or, with no operands, a list applied or a
    // journal undone (fix_commands.h).
    std::optional<NativeString> propose, apply, undo, journal;
    bool dry_run = false;
    std::uint64_t min_name = 8;   // characters a shortened name keeps
    char32_t replace_char = U'_'; // for a refused character

    // A report path of "-" means standard output; the listing is then left out there.
    bool report_to_stdout() const;
};

struct ParseResult {
    Options options;
    std::string error; // a usage error (UTF-8); empty when the arguments are fine
};

// Reads the arguments after the program's name, the GNU way: options and operands in any
// order, "--" ends the options, "--opt=value" or "--opt value", long options by any unique
// prefix, short options bundled ("-0q"). The operands are THRESHOLD FOLDER...
ParseResult parse_arguments(const std::vector<NativeString>& args);

// Where --propose is given, whether --replace-char is refused by one of the run's rules.
std::string replace_char_error(const Options& options);

std::string help_text();
// A rule option as the command line names it: "--target".
std::string rule_option_name(RuleOption option);
std::string version_text();
// The version alone: "1.4.0".
std::string version_number();

inline constexpr char kProgramName[] = "kestovar-scan";

} // namespace kestovar::cli
