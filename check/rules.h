#pragma once

// Rules that a path must keep at its destination, and what a run learns about the paths that
// break them. A run checks a set of rules (single rules, and the rules of named targets); every
// entry of the walk is measured as its destination counts it, after the path maps, and an entry
// that breaks one rule or more is a hit.
//
// The names below are shared by every output of a rules run (listing, CSV, JSON Lines, text and
// Word reports) and by the plans built on them: they are only ever extended.

#include "dir_listing.h"
#include "native_path.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestovar::check {

// What a limit counts.
enum class Unit : unsigned char {
    CodePoints, // Unicode code points; an ill-formed byte or unpaired surrogate counts as one
    Utf16,      // UTF-16 code units: a code point above U+FFFF counts two
    Utf8Bytes,  // UTF-8 bytes; on POSIX the name's own bytes, ill-formed ones one each
};

// A unit, optionally counted after canonical decomposition (NFD) of the text.
struct Measure {
    Unit unit = Unit::CodePoints;
    bool nfd = false;
    friend bool operator==(const Measure&, const Measure&) = default;
};

// For people: "code points", "UTF-16 units", "UTF-8 bytes", with " after NFD" where it applies.
std::string unit_text(Measure m);
// For machines (CSV, JSON, option values): "chars", "utf16", "bytes", or "nfd-chars",
// "nfd-utf16", "nfd-bytes".
std::string unit_key(Measure m);

enum class RuleKind : unsigned char {
    PathLimit,      // the whole path as the destination counts it
    NameLimit,      // each entry's own name, folders and files alike
    ForbiddenChars, // characters that a name may not hold
    RefusedNames,   // names that are refused
    NameEdges,      // characters that a name may not start or end with
};

// One rule. Limits are inclusive: a length above the limit breaks the rule.
struct Rule {
    std::string name;   // unique in a run, such as "windows-path"; shown with every breach
    std::string target; // the target that brought it in; empty for a single rule
    RuleKind kind = RuleKind::PathLimit;
    Measure measure;                // PathLimit, NameLimit
    std::uint64_t file_limit = 0;   // PathLimit, NameLimit: for anything but a folder
    std::uint64_t folder_limit = 0; // PathLimit, NameLimit: for a folder (a directory, links
                                    // to directories included)
    // PathLimit of a tar header: the path fits in `file_limit` bytes, or splits at a "/" into a
    // prefix of at most `split_prefix` and a rest of at most `file_limit`. The limit a breach
    // gives is then that path's own room: the larger of the two.
    std::uint64_t split_prefix = 0;
    std::u32string chars;       // ForbiddenChars: the characters refused
    bool control_chars = false; // ForbiddenChars: U+0001 to U+001F too
    std::u32string no_start;    // NameEdges: a name may not start with any of these
    std::u32string no_end;      // NameEdges: a name may not end with any of these
    // RefusedNames: patterns matched against the whole name, case ignored; "*" stands for any
    // run of characters, so "CON" and "CON.*" refuse CON with and without an extension.
    std::vector<std::u32string> patterns;
    // RefusedNames: how case is ignored, as the destination compares names. By default full
    // Unicode case folding (ß is ss, ς is σ); with `upcase`, NTFS's way: each UTF-16 unit
    // through the upcase table, the simple uppercase mapping of one unit to one unit, so that
    // a name keeps its length and a character beyond the BMP matches only itself.
    bool upcase = false;

    bool is_limit() const { return kind == RuleKind::PathLimit || kind == RuleKind::NameLimit; }
    // What the rule asks, for people: "a path of at most 259 UTF-16 units (247 for a folder)".
    std::string description() const;
    // The limit as one text: "259", "259 (247 for a folder)", "100, or 155 + / + 100".
    std::string limit_text() const;
};

// The rules a run checks, in the order they are shown.
struct RuleSet {
    std::vector<Rule> rules;
    std::vector<std::string> targets; // the targets asked for, in order, without repeats
    // A plain threshold run's one rule: every printer then writes the threshold run's own form.
    bool plain_threshold = false;
    bool empty() const { return rules.empty(); }

    // A plain threshold: one rule, a path of at most `limit` code points, file or folder.
    static RuleSet threshold(std::uint64_t limit);

    // The walk's own cheap test: a length in code points that every path breaking a rule of
    // the set is longer than, so that the walk hands on only those paths, as a plain threshold
    // run does. 0 (every entry) where a rule can break at any length (characters, names,
    // decomposed lengths), and where a map (`mapped`) counts another path than the walked one.
    std::uint64_t walk_threshold(bool mapped) const;
};

// One rule that one entry breaks.
struct Breach {
    const Rule* rule = nullptr; // points into the RuleSet of the run
    // Limits: the length in the rule's unit, the limit that applied (the file's or the
    // folder's), and by how much the length is over it. Characters: how many refused
    // characters the name holds, limit 0. Refused names and edges: 1, limit 0, over 1.
    std::uint64_t length = 0;
    std::uint64_t limit = 0;
    std::uint64_t over = 0;
    // Characters, names and edges: what was found, as shown text (UTF-8): the refused
    // characters each once, in order, such as ":?"; the refused name itself, such as
    // "con.txt"; the refused first or last character. Empty for limits.
    std::string detail;
};

// A folder, for the rules: a directory, or a link to one.
inline bool is_folder(EntryKind kind) {
    return kind == EntryKind::Directory || kind == EntryKind::DirectoryLink;
}

// An entry that breaks one rule or more: the real path (never the mapped one), its kind as the
// walk listed it, and each rule it breaks, in the order of the RuleSet. `path` is valid only
// during the call it comes with.
struct Hit {
    NativeView path;
    EntryKind kind = EntryKind::Other;
    std::vector<Breach> breaches;
    // The path as the destination counts it, shown text (UTF-8): after the maps, with the
    // scheme and host of a URL dropped and its escapes decoded. Equal to the shown path where
    // no map applies. Filled where the checker is asked for it (RuleChecker::set_counted_paths).
    std::string counted_path;
    // Whether the walk entered it as a directory (a link to one is no such folder); told by
    // the run, which has it from the walk.
    bool folder = false;
};

// UTF-8 of a text of code points; a character as shown in a message or a report: itself, or
// U+XXXX for a space or a control character.
std::string utf8_of(std::u32string_view text);
std::string shown_char(char32_t c);

} // namespace kestovar::check
