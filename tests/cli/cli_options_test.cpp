#include "options.h"

#include "native_path.h"
#include "output_files.h"
#include "quote.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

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

const std::string kBadThreshold = "Please enter a valid path length threshold.";
// The window's message, then the value given in its place.
std::string bad_threshold(const std::string& given, bool swapped = false) {
    return kBadThreshold + " THRESHOLD '" + given +
           "' is not a whole number written in decimal digits" +
           (swapped ? "; THRESHOLD comes before the FOLDERs." : ".");
}
const std::string kNoThreshold = kBadThreshold + " No THRESHOLD was given.";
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
        {{}, kNoThreshold, ""},
        {{"--quiet"}, kNoThreshold, ""},
        {{"", "/srv"}, bad_threshold(""), ""},
        {{" 250", "/srv"}, bad_threshold(" 250"), ""},
        {{"250 ", "/srv"}, bad_threshold("250 "), ""},
        {{"+250", "/srv"}, bad_threshold("+250"), ""},
        {{"2.5", "/srv"}, bad_threshold("2.5"), ""},
        {{"1,000", "/srv"}, bad_threshold("1,000"), ""},
        {{"1e3", "/srv"}, bad_threshold("1e3"), ""},
        {{"\xC2\xB2", "/srv"}, bad_threshold("\xC2\xB2"), ""},         // superscript two
        {{"\xE2\x91\xA0", "/srv"}, bad_threshold("\xE2\x91\xA0"), ""}, // circled one
        {{"abc"}, bad_threshold("abc"), ""},
        // The operands swapped: the number among the FOLDERs is pointed out.
        {{"/srv", "250"}, bad_threshold("/srv", true), ""},
        {{"/srv", "/home", "\xD9\xA2\xD9\xA5"}, bad_threshold("/srv", true), ""},
        {{"250"}, kNoFolders, ""},
        {{"250", "--txt", "r.txt"}, kNoFolders, ""},
        {{"--", "250"}, kNoFolders, ""},

        // Option errors, in getopt's words.
        {{"--frobnicate", "1", "d"}, "unrecognized option '--frobnicate'", ""},
        {{"--txt"}, "option '--txt' requires an argument", ""},
        {{"--null=1", "1", "d"}, "option '--null' doesn't allow an argument", ""},
        {{"-y", "1", "d"}, "invalid option -- 'y'", ""},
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
    for (const char* arg : {"--help", "--he", "--version", "--vers"}) {
        const auto parsed = parse_arguments({native(arg)});
        EXPECT_EQ(parsed.error, "") << arg;
        EXPECT_EQ(parsed.options.help, arg[2] == 'h') << arg;
        EXPECT_EQ(parsed.options.version, arg[2] == 'v') << arg;
    }
    EXPECT_EQ(parse_arguments({native("--bogus"), native("--help")}).error,
              "unrecognized option '--bogus'");
    // Since --verbose, "--v" names two options.
    EXPECT_EQ(parse_arguments({native("--v")}).error,
              "option '--v' is ambiguous; possibilities: '--version' '--verbose'");
}

// As in GNU programs, --help and --version end the reading: whatever follows, even an error,
// is not looked at. What comes before is.
TEST(CliOptions, HelpAndVersionWinOverWhatFollows) {
    struct Row {
        std::vector<std::string> args;
        bool help, version;
        std::string error;
    };
    const std::vector<Row> rows = {
        {{"--help", "--bogus"}, true, false, ""},
        {{"--help", "-x"}, true, false, ""},
        {{"--help", "--txt"}, true, false, ""},
        {{"250", "--help", "--txt=-", "--csv=-"}, true, false, ""},
        {{"-0", "--docx=-", "--help"}, true, false, ""},
        {{"--version", "--frobnicate"}, false, true, ""},
        {{"--version", "--help"}, false, true, ""},
        {{"--help", "--version"}, true, false, ""},
        {{"--txt", "--help", "1", "d"}, false, false, ""}, // "--help" is the file's name
        {{"--", "--help", "d"}, false, false, bad_threshold("--help")},
        {{"-y", "--help"}, false, false, "invalid option -- 'y'"},
        {{"--null=1", "--help"}, false, false, "option '--null' doesn't allow an argument"},
    };
    for (const Row& row : rows) {
        std::vector<NativeString> args;
        std::string where;
        for (const std::string& a : row.args) {
            args.push_back(native(a));
            where += "'" + a + "' ";
        }
        const auto parsed = parse_arguments(args);
        EXPECT_EQ(parsed.error, row.error) << where;
        EXPECT_EQ(parsed.options.help, row.help) << where;
        EXPECT_EQ(parsed.options.version, row.version) << where;
    }
}

TEST(CliOptions, VersionStatesCopyrightAndLicence) {
    const std::string text = kestovar::cli::version_text();
    const QStringList lines = QString::fromStdString(text).split('\n');
    ASSERT_GE(lines.size(), 4);
    EXPECT_TRUE(lines[0].startsWith("kestovar-scan (Kestovar) ")) << text;
    EXPECT_TRUE(lines[1].startsWith("Copyright (C) 20")) << text;
    EXPECT_TRUE(lines[2].startsWith("License MIT: <")) << text;
    EXPECT_EQ(text.back(), '\n');
}

// Messages name files as `ls --quoting-style=shell-escape` does where a name holds a control
// character or a line break, is not valid UTF-8, or is empty or blank; else as they are.
TEST(CliQuote, ShellEscapeWhereANameCouldNotBeRead) {
    struct Row {
        std::string name, shown;
    };
    const std::vector<Row> rows = {
        {"plain", "plain"},
        {"sp ace", "sp ace"},
        {"it's", "it's"},
        {"$HOME/*", "$HOME/*"},
        {"no\u00a0break \U0001F600", "no\u00a0break \U0001F600"},
        {"", "''"},
        {" ", "' '"},
        {"\u3000\u00a0", "'\u3000\u00a0'"},
        {"a\nb", R"('a'$'\n''b')"},
        {"\nb", R"(''$'\n''b')"},
        {"a\n", R"('a'$'\n')"},
        {"\n", R"(''$'\n')"},
        {"\t", R"(''$'\t')"},
        {"a\r\nb", R"('a'$'\r\n''b')"},
        {"\a\b\f\v", R"(''$'\a\b\f\v')"},
        {"esc\x1b[0m", R"('esc'$'\033''[0m')"},
        {"one\x01"
         "del\x7f",
         R"('one'$'\001''del'$'\177')"},
        {"c1\u0085x", R"('c1'$'\302\205''x')"},
        {"ls\u2028ps\u2029", R"('ls'$'\342\200\250''ps'$'\342\200\251')"},
        {"it's\tx", R"('it'\''s'$'\t''x')"},
        {"a\n'b", R"('a'$'\n'\''b')"},
        {"'\n", R"(''\'''$'\n')"},
        {"x\n'", R"('x'$'\n'\''')"},
        {"back\\slash\n", R"('back\slash'$'\n')"},
        {"caf\u00e9\n\U0001F600", "'caf\u00e9'$'\\n''\U0001F600'"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(kestovar::cli::quoted_utf8(row.name), row.shown) << row.name;
        EXPECT_EQ(kestovar::cli::quoted_name(native(row.name)), row.shown) << row.name;
    }
    // Bytes that are not UTF-8 are written in octal, one by one.
    const std::vector<Row> bytes = {
        {"bad\xff", R"('bad'$'\377')"},
        {"\xc3", R"(''$'\303')"},
        {"trunc\xe2\x82", R"('trunc'$'\342\202')"},
        {"over\xc0\xafx", R"('over'$'\300\257''x')"},
        {"sur\xed\xa0\x80", R"('sur'$'\355\240\200')"},
    };
    for (const Row& row : bytes)
        EXPECT_EQ(kestovar::cli::quoted_utf8(row.name), row.shown) << row.name;
}

// Two reports to one file are a usage error, however the file is named; a stream such as the
// null device takes any number.
TEST(CliReportTargets, TwoReportsToOneFileAreRefused) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
    QFile old(dir.filePath("old"));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.close();
    const std::string s = QString(QDir::separator()).toStdString();
    const std::string p = QDir::toNativeSeparators(dir.path()).toStdString() + s;
#ifdef _WIN32
    const std::string null_device = "NUL";
#else
    const std::string null_device = "/dev/null";
#endif
    struct Row {
        std::string txt, docx, csv;
        std::string error;
    };
    const std::vector<Row> rows = {
        {p + "new", "", p + "new", "--txt=" + p + "new and --csv=" + p + "new name the same file"},
        {p + "new", p + "sub" + s + ".." + s + "new", "",
         "--txt=" + p + "new and --docx=" + p + "sub" + s + ".." + s + "new name the same file"},
        {"", p + "old", p + "." + s + "old",
         "--docx=" + p + "old and --csv=" + p + "." + s + "old name the same file"},
#ifdef _WIN32
        {p + "OLD", p + "old", "", "--txt=" + p + "OLD and --docx=" + p + "old name the same file"},
        {p + "NEW", p + "new", "", "--txt=" + p + "NEW and --docx=" + p + "new name the same file"},
#endif
        {p + "new", p + "new2", p + "old", ""},
        {p + "old", "-", p + "sub" + s + "old", ""},
        {null_device, null_device, null_device, ""},
    };
    for (const Row& row : rows) {
        Options o;
        if (!row.txt.empty())
            o.txt = native(row.txt);
        if (!row.docx.empty())
            o.docx = native(row.docx);
        if (!row.csv.empty())
            o.csv = native(row.csv);
        EXPECT_EQ(kestovar::cli::same_report_file_error(o), row.error)
            << row.txt << " " << row.docx << " " << row.csv;
    }
}

} // namespace
