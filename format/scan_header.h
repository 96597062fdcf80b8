#pragma once

// The first record of a run's JSON Lines: what was scanned, where, when, with which rules, and
// what the walk left out or could not read, so that a saved scan can be read again without the
// command line that made it. share/kestovar-scan.schema.json describes it; a reader refuses a
// "schema" other than kScanSchema.
//
// The header is written whole once the walk is over, before the hits, so its counts are the
// final ones. The unreadable folders may be many: they are written by the caller between
// append_header_head() and append_header_tail(), one append_header_unreadable() each.

#include "native_path.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestovar {

inline constexpr char kScanSchema[] = "kestovar-scan/1";

struct ScanHeader {
    std::string version;               // the program's, "1.4.0"
    std::optional<std::string> label;  // --label, UTF-8
    std::string host;                  // the machine's name
    std::vector<std::string> operands; // the folder operands as given, shown text
    // A threshold run's threshold in ASCII decimal digits, as long as it is; empty in a rules
    // run.
    std::string threshold;
    std::vector<std::string> rules; // option texts that read back as the same rules
    struct Map {
        std::string from, to; // as given
    };
    std::vector<Map> maps;
    std::int64_t started = 0, ended = 0; // seconds since 1970, UTC
    std::uint64_t checked = 0, hits = 0, unreadable = 0;
    struct LeftOut {
        std::string pattern; // as given, or "--one-file-system" for other file systems
        std::uint64_t folders = 0;
    };
    std::vector<LeftOut> left_out; // every pattern given, in order, matched or not
    std::uint64_t folders_left_out() const;
};

// "2026-12-21T13:00:05Z".
std::string utc_seconds_text(std::int64_t seconds);

// The header record up to and including the opening of its "unreadable" array.
void append_header_head(std::string& out, const ScanHeader& header);
// One unreadable folder; `first` for the first of them.
void append_header_unreadable(std::string& out, NativeView path, std::string_view reason,
                              bool first);
// The rest of the record and its line end.
void append_header_tail(std::string& out);

} // namespace kestovar
