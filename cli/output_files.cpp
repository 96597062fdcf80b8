/*
 * Refuses choices of output files that would lose data or be of no use: two reports in one file, a
 * report or proposal over a saved scan being read, or a Word report on a terminal. Both checks
 * return a message for the first problem found and an empty string if there is none.
 */
#include "output_files.h"

#include "console.h"
#include "quote.h"
#include "same_file.h"

#include <array>

namespace kestovar::cli {

namespace {

bool is_stdout(const NativeString& path) {
    return path == NativeString(1, NativeChar('-'));
}

} // namespace

std::string same_report_file_error(const Options& o) {
    struct Report {
        const char* option;
        const std::optional<NativeString>* file;
    };
    // Every report that is saved to a file takes part.
    const std::array reports{Report{"--txt", &o.txt}, Report{"--docx", &o.docx},
                             Report{"--csv", &o.csv}, Report{"--json", &o.json},
                             Report{"--html", &o.html}};
    // Starting k after i compares each pair once and no report with itself.
    for (std::size_t i = 0; i < reports.size(); ++i) {
        for (std::size_t k = i + 1; k < reports.size(); ++k) {
            const auto& a = *reports[i].file;
            const auto& b = *reports[k].file;
            // Options not given and "-" are sorted out first, so same_file is asked only about two
            // real file names.
            if (!a || !b || is_stdout(*a) || is_stdout(*b) || !same_file(*a, *b))
                continue;
            return std::string(reports[i].option) + "=" + quoted_name(*a) + " and " +
                   reports[k].option + "=" + quoted_name(*b) + " name the same file";
        }
    }
    // A saved scan being read is never written over, by a report or by the proposal.
    for (const NativeString& from : o.from) {
        for (const Report& r : reports)
            if (*r.file && !is_stdout(**r.file) && same_file(**r.file, from))
                return std::string(r.option) + "=" + quoted_name(**r.file) +
                       " and --from=" + quoted_name(from) + " name the same file";
        // The proposal is not in the reports array, so it needs its own test.
        if (o.propose && same_file(*o.propose, from))
            return "--propose=" + quoted_name(*o.propose) + " and --from=" + quoted_name(from) +
                   " name the same file";
    }
    return {};
}

// Only a terminal is refused; the same "-" is accepted when standard output goes elsewhere.
std::string terminal_report_error(const Options& o) {
    if (o.docx && is_stdout(*o.docx) && is_terminal(Stream::Out))
        return "a Word report is not written to a terminal: send standard output to a file";
    return {};
}

} // namespace kestovar::cli
