#include "options.h"

#include "native_path.h"

#include <gtest/gtest.h>

#include <QString>

#include <string>
#include <vector>

using kestovar::NativeString;
using kestovar::cli::Options;
using kestovar::cli::parse_arguments;

namespace {

// Arguments are native strings: bytes on POSIX, UTF-16 on Windows. The rows are UTF-8.
NativeString native(const std::string& utf8) {
    return kestovar::native_from_utf16(QString::fromStdString(utf8).toStdU16String());
}

std::string utf8(const NativeString& text) {
    return kestovar::display_utf8(text);
}

// A row: the arguments, the usage error expected ("" for none), and a check of the options.
struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string expect; // a summary of the options, see describe()
};

std::string opt_file(const char* name, const std::optional<NativeString>& file) {
    return file ? std::string(" ") + name + "=" + utf8(*file) : std::string();
}

std::string describe(const Options& o) {
    std::string s = "t=" + o.threshold_text.toStdString() + "/" + std::to_string(o.threshold);
    for (const NativeString& f : o.folders)
        s += " [" + utf8(f) + "]";
    if (o.null)
        s += " null";
    if (o.quiet)
        s += " quiet";
    s += opt_file("txt", o.txt) + opt_file("docx", o.docx) + opt_file("csv", o.csv);
    s += (o.plan ? " plan" : "") + opt_file("baseline", o.baseline) + opt_file("html", o.html);
    return s;
}

const char* const kBadThreshold = "Please enter a valid path length threshold.";
const char* const kNoFolders = "No folders selected.";

TEST(CliOptions, ParsesAsGnuProgramsDo) {
    const std::vector<Case> cases = {
        {{"250", "/srv"}, "", "t=250/250 [/srv]"},
        {{"0", "a", "b", "a"}, "", "t=0/0 [a] [b] [a]"},
        // Options anywhere among the operands, in both spellings.
        {{"--txt", "r.txt", "250", "/srv", "--docx=r.docx", "--csv", "-"},
         "",
         "t=250/250 [/srv] txt=r.txt docx=r.docx csv=-"},
        {{"250", "--txt=", "/srv"}, "", "t=250/250 [/srv] txt="},
        // Unique prefixes of long options; the last of a repeated option wins.
        {{"--nu", "--qui", "--tx=a", "--txt=b", "7", "d"}, "", "t=7/7 [d] null quiet txt=b"},
        // Bundled short options.
        {{"-0q", "7", "d"}, "", "t=7/7 [d] null quiet"},
        {{"-q0", "7", "d"}, "", "t=7/7 [d] null quiet"},
        // "--" ends the options; "-" alone is an operand.
        {{"--", "7", "--txt", "-q", "-"}, "", "t=7/7 [--txt] [-q] [-]"},
        {{"7", "--", "-0"}, "", "t=7/7 [-0]"},
        // Thresholds: leading zeros, fullwidth and Arabic-Indic digits, no upper bound.
        {{"0007", "d"}, "", "t=0007/7 [d]"},
        {{"\xEF\xBC\x91\xD9\xA2", "d"}, "", "t=\xEF\xBC\x91\xD9\xA2/12 [d]"},
        {{std::string(300, '9'), "d"},
         "",
         "t=" + std::string(300, '9') + "/18446744073709551615 [d]"},
        // Folder operands are kept exactly as written.
        {{"1", " d ", "", "~/x", "$HOME"}, "", "t=1/1 [ d ] [] [~/x] [$HOME]"},

        // The window's own messages, threshold first.
        {{}, kBadThreshold, ""},
        {{"--quiet"}, kBadThreshold, ""},
        {{"", "/srv"}, kBadThreshold, ""},
        {{" 250", "/srv"}, kBadThreshold, ""},
        {{"250 ", "/srv"}, kBadThreshold, ""},
        {{"+250", "/srv"}, kBadThreshold, ""},
        {{"2.5", "/srv"}, kBadThreshold, ""},
        {{"1,000", "/srv"}, kBadThreshold, ""},
        {{"\xC2\xB2", "/srv"}, kBadThreshold, ""},     // superscript two
        {{"\xE2\x91\xA0", "/srv"}, kBadThreshold, ""}, // circled one
        {{"abc"}, kBadThreshold, ""},
        {{"250"}, kNoFolders, ""},
        {{"250", "--txt", "r.txt"}, kNoFolders, ""},
        {{"--", "250"}, kNoFolders, ""},

        // Option errors, in getopt's words.
        {{"--frobnicate", "1", "d"}, "unrecognized option '--frobnicate'", ""},
        {{"--txt"}, "option '--txt' requires an argument", ""},
        {{"--null=1", "1", "d"}, "option '--null' doesn't allow an argument", ""},
        {{"-x", "1", "d"}, "invalid option -- 'x'", ""},
        {{"-0z", "1", "d"}, "invalid option -- 'z'", ""},
        {{"--txt=-", "--csv=-", "1", "d"}, "only one report can be written to standard output", ""},
        {{"--html=-", "--docx=-", "1", "d"},
         "only one report can be written to standard output",
         ""},
        // The plan, the baseline and the HTML report.
        {{"--pl", "--base", "old.csv", "--html=r.html", "9", "d"},
         "",
         "t=9/9 [d] plan baseline=old.csv html=r.html"},
        {{"--plan", "--html=-", "1", "d"},
         "--plan prints on standard output, where a report is written",
         ""},
        {{"--plan", "-0", "1", "d"}, "--plan prints a plan, not paths: --null does not apply", ""},
        {{"--h", "1", "d"}, "option '--h' is ambiguous; possibilities: '--help' '--html'", ""},
        {{"-0", "--docx", "-", "1", "d"},
         "--null lists on standard output, where a report is written",
         ""},
    };
    for (const Case& c : cases) {
        std::vector<NativeString> args;
        for (const std::string& a : c.args)
            args.push_back(native(a));
        const auto parsed = parse_arguments(args);
        std::string where;
        for (const auto& a : c.args)
            where += "'" + a + "' ";
        EXPECT_EQ(parsed.error, c.error) << where;
        if (c.error.empty()) {
            EXPECT_EQ(describe(parsed.options), c.expect) << where;
        }
    }
}

TEST(CliOptions, HelpAndVersionNeedNoOperands) {
    for (const char* arg : {"--help", "--he", "--version", "--v"}) {
        const auto parsed = parse_arguments({native(arg)});
        EXPECT_EQ(parsed.error, "") << arg;
        EXPECT_EQ(parsed.options.help, arg[2] == 'h') << arg;
        EXPECT_EQ(parsed.options.version, arg[2] == 'v') << arg;
    }
    EXPECT_EQ(parse_arguments({native("--bogus"), native("--help")}).error,
              "unrecognized option '--bogus'");
}

} // namespace
