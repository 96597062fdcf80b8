// The rules of a rules run: each unit measured on the limit, one over and one under; the
// refused characters, names and edges of the targets; the path maps.
#include "checker.h"
#include "destinations.h"
#include "path_map.h"
#include "rule_options.h"

#include <gtest/gtest.h>

#include <QString>

#include <string>
#include <tuple>
#include <vector>

using namespace kestovar;
using namespace kestovar::check;
using namespace kestovar::cli;

namespace {

// Rows are UTF-8; on POSIX a path is its bytes, so "\xff" stays an ill-formed byte there.
NativeString native(const std::string& utf8) {
#ifdef _WIN32
    return native_from_utf16(QString::fromUtf8(utf8.data(), int(utf8.size())).toStdU16String());
#else
    return utf8;
#endif
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

Rule limit(RuleKind kind, Measure m, std::uint64_t n) {
    Rule r;
    r.name = "limit";
    r.kind = kind;
    r.measure = m;
    r.file_limit = n;
    r.folder_limit = n;
    return r;
}

// The breaches of one path under a set of rules, as "rule=length/limit/over detail".
std::vector<std::string> breaches(const RuleSet& set, const std::string& path,
                                  std::vector<PathMap> maps = {}, std::string* counted = nullptr) {
    RuleChecker checker(set, std::move(maps));
    checker.set_counted_paths(counted != nullptr);
    const NativeString p = native(path);
    Hit hit;
    std::vector<std::string> out;
    if (checker.check(p, EntryKind::Other, hit)) {
        for (const Breach& b : hit.breaches)
            out.push_back(b.rule->name + "=" + std::to_string(b.length) + "/" +
                          std::to_string(b.limit) + "/" + std::to_string(b.over) +
                          (b.detail.empty() ? "" : " " + b.detail));
        if (counted)
            *counted = hit.counted_path;
    }
    return out;
}

struct UnitCase {
    const char* what;
    std::string name;
    Measure measure;
    std::uint64_t length; // of the name in that unit
};

const Measure kChars{Unit::CodePoints}, kUtf16{Unit::Utf16}, kBytes{Unit::Utf8Bytes};
const Measure kNfdChars{Unit::CodePoints, true}, kNfdUtf16{Unit::Utf16, true},
    kNfdBytes{Unit::Utf8Bytes, true};

TEST(Rules, EachUnitOnTheLimitOneOverAndOneUnder) {
    const std::string emoji = "\xF0\x9F\x98\x80"; // U+1F600: 1, 2, 4
    const std::string cjk = "\xE4\xB8\xAD";       // U+4E2D: 1, 1, 3
    const std::string e_acute = "\xC3\xA9";       // U+00E9, NFD e + U+0301
    const std::string combining = "e\xCC\x81";    // already decomposed
    const std::string hangul = "\xED\x95\x9C";    // U+D55C, NFD three jamo of 3 bytes
    std::vector<UnitCase> cases = {
        {"128 emoji", repeat(emoji, 128), kChars, 128},
        {"128 emoji", repeat(emoji, 128), kUtf16, 256},
        {"128 emoji", repeat(emoji, 128), kBytes, 512},
        {"85 CJK", repeat(cjk, 85), kChars, 85},
        {"85 CJK", repeat(cjk, 85), kUtf16, 85},
        {"85 CJK", repeat(cjk, 85), kBytes, 255},
        {"precomposed", repeat(e_acute, 100), kChars, 100},
        {"precomposed", repeat(e_acute, 100), kUtf16, 100},
        {"precomposed", repeat(e_acute, 100), kBytes, 200},
        {"precomposed after NFD", repeat(e_acute, 100), kNfdChars, 200},
        {"precomposed after NFD", repeat(e_acute, 100), kNfdUtf16, 200},
        {"precomposed after NFD", repeat(e_acute, 100), kNfdBytes, 300},
        {"combining marks", repeat(combining, 100), kChars, 200},
        {"combining marks", repeat(combining, 100), kBytes, 300},
        {"combining marks after NFD", repeat(combining, 100), kNfdUtf16, 200},
        {"hangul after NFD", repeat(hangul, 50), kNfdUtf16, 150},
        {"hangul after NFD", repeat(hangul, 50), kNfdBytes, 450},
        {"emoji after NFD", repeat(emoji, 10), kNfdUtf16, 20},
        {"ASCII after NFD", repeat("a", 255), kNfdUtf16, 255},
#ifndef _WIN32
        // A byte that is no UTF-8 counts one in every unit, NFD or not.
        {"ill-formed bytes", repeat("\xFF", 70), kChars, 70},
        {"ill-formed bytes", repeat("\xFF", 70), kUtf16, 70},
        {"ill-formed bytes", repeat("\xFF", 70), kBytes, 70},
        {"ill-formed bytes after NFD", repeat("\xFF", 60) + e_acute, kNfdBytes, 63},
        {"truncated sequence", repeat("\xE4\xB8", 30), kBytes, 60},
#endif
    };
    for (const UnitCase& c : cases) {
        for (const RuleKind kind : {RuleKind::NameLimit, RuleKind::PathLimit}) {
            // The path adds "/r/": three units in every unit.
            const std::uint64_t length = c.length + (kind == RuleKind::PathLimit ? 3 : 0);
            const std::string key = std::string(c.what) + " " + unit_key(c.measure) +
                                    (kind == RuleKind::PathLimit ? " path" : " name");
            for (const std::int64_t delta : {0, -1, 1}) {
                RuleSet set;
                set.rules.push_back(limit(kind, c.measure, length + delta));
                const std::vector<std::string> got = breaches(set, "/r/" + c.name);
                if (delta == -1)
                    EXPECT_EQ(got,
                              std::vector<std::string>{"limit=" + std::to_string(length) + "/" +
                                                       std::to_string(length - 1) + "/1"})
                        << key;
                else
                    EXPECT_TRUE(got.empty()) << key << " at " << length + delta;
            }
        }
    }
}

TEST(Rules, FolderLimitsApplyToFoldersOnly) {
    RuleSet set;
    add_target(set, "windows");
    RuleChecker checker(set, {});
    const NativeString path = native("C:/" + repeat("a", 247)); // 250 UTF-16 units
    Hit hit;
    EXPECT_FALSE(checker.check(path, EntryKind::Other, hit));
    // A link to a folder is a folder, as the walk lists it.
    for (const EntryKind folder : {EntryKind::Directory, EntryKind::DirectoryLink}) {
        ASSERT_TRUE(checker.check(path, folder, hit));
        EXPECT_EQ(hit.kind, folder);
        ASSERT_EQ(hit.breaches.size(), 1u);
    }
    ASSERT_EQ(hit.breaches.size(), 1u);
    EXPECT_EQ(hit.breaches[0].rule->name, "windows-path");
    EXPECT_EQ(hit.breaches[0].limit, 247u);
    EXPECT_EQ(hit.breaches[0].over, 3u);
    // Above both limits the file's limit is told for a file.
    ASSERT_TRUE(checker.check(native("C:/" + repeat("b", 200) + "/" + repeat("c", 60)),
                              EntryKind::Other, hit));
    EXPECT_EQ(hit.breaches[0].limit, 259u);
    EXPECT_EQ(hit.breaches[0].length, 264u);
}

struct NameCase {
    std::string name;
    std::vector<std::string> windows;    // what the windows target finds
    std::vector<std::string> sharepoint; // what the sharepoint target finds
};

TEST(Rules, RefusedNamesInAnyCaseWithAndWithoutAnExtension) {
    const std::vector<NameCase> cases = {
        {"CON", {"windows-names=1/0/1 CON"}, {"sharepoint-names=1/0/1 CON"}},
        {"con", {"windows-names=1/0/1 con"}, {"sharepoint-names=1/0/1 con"}},
        {"Con.txt", {"windows-names=1/0/1 Con.txt"}, {}},
        {"nul.tar.gz", {"windows-names=1/0/1 nul.tar.gz"}, {}},
        {"prn", {"windows-names=1/0/1 prn"}, {"sharepoint-names=1/0/1 prn"}},
        {"Aux.c", {"windows-names=1/0/1 Aux.c"}, {}},
        {"COM1", {"windows-names=1/0/1 COM1"}, {"sharepoint-names=1/0/1 COM1"}},
        {"com9.log", {"windows-names=1/0/1 com9.log"}, {}},
        {"lpt\xC2\xB9", {"windows-names=1/0/1 lpt\xC2\xB9"}, {}},
        {"COM\xC2\xB3.txt", {"windows-names=1/0/1 COM\xC2\xB3.txt"}, {}},
        {"COM0", {}, {"sharepoint-names=1/0/1 COM0"}},
        {"lpt0", {}, {"sharepoint-names=1/0/1 lpt0"}},
        {"COM10", {}, {}},
        {"CONSOLE", {}, {}},
        {"xcon", {}, {}},
        {".lock", {}, {"sharepoint-names=1/0/1 .lock"}},
        {"x.lock", {}, {}},
        {"Desktop.INI", {}, {"sharepoint-names=1/0/1 Desktop.INI"}},
        {"~$report.docx", {}, {"sharepoint-names=1/0/1 ~$report.docx"}},
        {"~report.docx", {}, {}},
        {"a_vti_b", {}, {"sharepoint-names=1/0/1 a_vti_b"}},
        {"_VTI_", {}, {"sharepoint-names=1/0/1 _VTI_"}},
        {"_vti", {}, {}},
    };
    RuleSet windows, sharepoint;
    add_target(windows, "windows");
    add_target(sharepoint, "sharepoint");
    for (const NameCase& c : cases) {
        EXPECT_EQ(breaches(windows, "/d/" + c.name), c.windows) << c.name;
        EXPECT_EQ(breaches(sharepoint, "/d/" + c.name), c.sharepoint) << c.name;
    }
}

// Case beyond ASCII: --refuse-names and SharePoint fold case in full, Windows compares names
// as NTFS does, through its upcase table (one UTF-16 unit to one).
TEST(Rules, RefusedNamesFoldCaseBeyondAscii) {
    struct FoldCase {
        std::string pattern, name;
        bool folded, upcase; // refused with full folding, with NTFS's upcase table
    };
    const std::vector<FoldCase> cases = {
        {"r\xC3\xA9sum\xC3\xA9.*", "R\xC3\x89SUM\xC3\x89.docx", true, true}, // résumé
        {"\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1\xCF\x83", // σοφιασ, ΣΟΦΙΑΣ
         "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91\xCE\xA3", true, true},
        {"\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1\xCF\x82", // σοφιας, final sigma
         "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91\xCE\xA3", true, true},
        {"stra\xC3\x9F"
         "e",
         "STRASSE", true, false}, // ß folds to ss; NTFS keeps ß
        {"\xD0\xBF\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0", "\xD0\x9F\xD0\x90\xD0\x9F\xD0\x9A\xD0\x90",
         true, true}, // папка, ПАПКА
        {"k*",
         "\xE2\x84\xAA"
         "elvin",
         true, false}, // the Kelvin sign folds to k
        {"*.txt", "notes.TXT", true, true},
        {"caf\xC3\xA9", "cafe", false, false},                 // an accent is no case
        {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80", true, false}, // Deseret beyond the BMP
    };
    for (const FoldCase& c : cases) {
        for (const bool upcase : {false, true}) {
            RuleSet set;
            Rule r;
            r.name = "names";
            r.kind = RuleKind::RefusedNames;
            r.upcase = upcase;
            r.patterns.push_back(QString::fromStdString(c.pattern).toStdU32String());
            set.rules.push_back(r);
            const bool expected = upcase ? c.upcase : c.folded;
            EXPECT_EQ(breaches(set, "/d/" + c.name),
                      expected ? std::vector<std::string>{"names=1/0/1 " + c.name}
                               : std::vector<std::string>{})
                << c.pattern << " " << c.name << (upcase ? " upcase" : " folded");
        }
    }
    // The targets: Windows by the upcase table, SharePoint folded.
    RuleSet windows, sharepoint;
    add_target(windows, "windows");
    add_target(sharepoint, "sharepoint");
    EXPECT_EQ(breaches(windows, "/d/\xEF\xBD\x83on"), std::vector<std::string>{}); // fullwidth c
    EXPECT_EQ(breaches(sharepoint, "/d/DESKTOP.\xC4\xB0NI"), std::vector<std::string>{});
    EXPECT_EQ(breaches(sharepoint, "/d/~$R\xC3\x89SUM\xC3\x89"),
              std::vector<std::string>{"sharepoint-names=1/0/1 ~$R\xC3\x89SUM\xC3\x89"});
}

TEST(Rules, RefusedCharactersAndEdges) {
    RuleSet windows, sharepoint;
    add_target(windows, "windows");
    add_target(sharepoint, "sharepoint");
#ifdef _WIN32
    const std::string refused = "<>:\"|?*"; // a backslash separates names there
#else
    const std::string refused = "<>:\"\\|?*";
#endif
    for (const char c : refused) {
        const std::string name = std::string("a") + c + "b" + c;
        EXPECT_EQ(breaches(windows, "/d/" + name),
                  std::vector<std::string>{"windows-chars=2/0/2 " + std::string(1, c)})
            << name;
        EXPECT_EQ(breaches(sharepoint, "/d/" + name),
                  std::vector<std::string>{"sharepoint-chars=2/0/2 " + std::string(1, c)})
            << name;
    }
    // Control characters: Windows refuses them, SharePoint's list does not name them.
    for (int c = 1; c < 0x20; ++c) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "U+%04X", c);
        const std::string name = std::string("x") + char(c) + "y";
        EXPECT_EQ(breaches(windows, "/d/" + name),
                  std::vector<std::string>{"windows-chars=1/0/1 " + std::string(hex)})
            << c;
        EXPECT_TRUE(breaches(sharepoint, "/d/" + name).empty()) << c;
    }
    // Every refused character found is counted; each is named once, in order.
    EXPECT_EQ(breaches(windows, "/d/a?b:c?"), std::vector<std::string>{"windows-chars=3/0/3 ? :"});
    EXPECT_EQ(breaches(windows, "/d/name."),
              std::vector<std::string>{"windows-ends=1/0/1 ends with ."});
    EXPECT_EQ(breaches(windows, "/d/name "),
              std::vector<std::string>{"windows-ends=1/0/1 ends with U+0020"});
    EXPECT_TRUE(breaches(windows, "/d/ name").empty());
    EXPECT_TRUE(breaches(windows, "/d/.hidden").empty());
    EXPECT_EQ(
        breaches(sharepoint, "/d/ name "),
        std::vector<std::string>{"sharepoint-ends=1/0/1 starts with U+0020, ends with U+0020"});
    EXPECT_TRUE(breaches(sharepoint, "/d/name.").empty());
    // Several rules broken at once, in the order of the set.
    EXPECT_EQ(breaches(windows, "/d/CON.a?."),
              (std::vector<std::string>{"windows-chars=1/0/1 ?", "windows-names=1/0/1 CON.a?.",
                                        "windows-ends=1/0/1 ends with ."}));
}

TEST(Rules, TargetsCombineWithoutRepeatingASharedRule) {
    RuleSet set;
    for (const char* t : {"sharepoint", "onedrive-sync", "linux", "ecryptfs", "sharepoint"})
        ASSERT_TRUE(add_target(set, t));
    std::vector<std::string> names;
    for (const Rule& r : set.rules)
        names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"sharepoint-path", "sharepoint-chars",
                                               "sharepoint-names", "sharepoint-ends",
                                               "onedrive-sync-path", "onedrive-sync-name",
                                               "linux-path", "linux-name", "ecryptfs-name"}));
    EXPECT_EQ(set.targets,
              (std::vector<std::string>{"sharepoint", "onedrive-sync", "linux", "ecryptfs"}));
    EXPECT_FALSE(add_target(set, "windows95"));
}

TEST(Rules, LinuxEcryptfsAndMacosNameLimits) {
    RuleSet linux_set, ecryptfs, macos;
    add_target(linux_set, "linux");
    add_target(ecryptfs, "ecryptfs");
    add_target(macos, "macos");
    const std::string cjk = "\xE4\xB8\xAD";
    EXPECT_TRUE(breaches(linux_set, "/h/" + repeat(cjk, 85)).empty());
    EXPECT_EQ(breaches(linux_set, "/h/" + repeat(cjk, 85) + "x"),
              std::vector<std::string>{"linux-name=256/255/1"});
    EXPECT_TRUE(breaches(ecryptfs, "/h/" + repeat("a", 143)).empty());
    EXPECT_EQ(breaches(ecryptfs, "/h/" + repeat(cjk, 48)),
              std::vector<std::string>{"ecryptfs-name=144/143/1"});
    // 255 precomposed letters fit as typed but not decomposed.
    EXPECT_TRUE(breaches(macos, "/v/" + repeat("\xC3\xA9", 127) + "e").empty());
    EXPECT_EQ(breaches(macos, "/v/" + repeat("\xC3\xA9", 128)),
              std::vector<std::string>{"macos-name=256/255/1"});
    // A path of 4,095 bytes is a Linux path; one more is not.
    std::string path = "/";
    while (path.size() + 201 <= 4095)
        path += repeat("p", 200) + "/";
    path += repeat("q", 4095 - path.size());
    EXPECT_TRUE(breaches(linux_set, path).empty());
    EXPECT_EQ(breaches(linux_set, path + "r"), std::vector<std::string>{"linux-path=4096/4095/1"});
}

TEST(Rules, UstarNameOrPrefixAndName) {
    RuleSet set;
    add_target(set, "ustar");
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {repeat("a", 100), {}},
        {repeat("a", 101), {"ustar-path=101/100/1"}},
        {repeat("p", 155) + "/" + repeat("n", 100), {}},
        {repeat("p", 155) + "/" + repeat("n", 101), {"ustar-path=257/256/1"}},
        {repeat("p", 156) + "/" + repeat("n", 10), {"ustar-path=167/100/67"}},
        {"x/" + repeat("n", 101), {"ustar-path=103/102/1"}},
        {"a/b/" + repeat("c", 152) + "/" + repeat("n", 100), {"ustar-path=257/104/153"}},
        {"a/b/" + repeat("c", 150) + "/" + repeat("n", 100), {}},
        // tar drops a leading "/".
        {"/" + repeat("a", 100), {}},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(breaches(set, path), expected) << path.size();

    // A folder is stored with a "/" at its end: one byte more, in the name field.
    const std::vector<std::pair<std::string, std::vector<std::string>>> folders = {
        {repeat("a", 99), {}},
        {repeat("a", 100), {"ustar-path=101/100/1"}},
        {repeat("p", 155) + "/" + repeat("n", 99), {}},
        {repeat("p", 155) + "/" + repeat("n", 100), {"ustar-path=257/256/1"}},
        {"x/" + repeat("n", 100), {"ustar-path=103/102/1"}},
        {"/" + repeat("a", 100), {"ustar-path=101/100/1"}},
    };
    RuleChecker checker(set, {});
    for (const auto& [path, expected] : folders) {
        Hit hit;
        std::vector<std::string> got;
        if (checker.check(native(path), EntryKind::Directory, hit))
            for (const Breach& b : hit.breaches)
                got.push_back(b.rule->name + "=" + std::to_string(b.length) + "/" +
                              std::to_string(b.limit) + "/" + std::to_string(b.over));
        EXPECT_EQ(got, expected) << "folder of " << path.size();
    }
}

TEST(Rules, SingleRulesFromTheCommandLine) {
    RuleSet set;
    std::vector<PathMap> maps;
    auto arg = [](RuleOption o, const std::string& v) { return RuleArgument{o, native(v)}; };
    EXPECT_EQ(build_rules({arg(RuleOption::MaxPath, "259/247:utf16"),
                           arg(RuleOption::MaxName, "143:bytes"), arg(RuleOption::MaxName, "100"),
                           arg(RuleOption::ForbidChars, "#%"),
                           arg(RuleOption::RefuseNames, "thumbs.db,*.tmp"),
                           arg(RuleOption::NoStart, "-"), arg(RuleOption::Target, "windows")},
                          set, maps),
              "");
    ASSERT_GE(set.rules.size(), 7u);
    EXPECT_EQ(set.rules[0].name, "max-path");
    EXPECT_EQ(set.rules[0].description(), "a path of at most 259 (247 for a folder) UTF-16 units");
    EXPECT_EQ(set.rules[1].name, "max-name");
    EXPECT_EQ(set.rules[2].name, "max-name-2");
    EXPECT_EQ(set.rules[2].measure, kChars);
    EXPECT_EQ(breaches(set, "/d/Thumbs.DB"),
              std::vector<std::string>{"refuse-names=1/0/1 Thumbs.DB"});
    EXPECT_EQ(breaches(set, "/d/-a#.TMP"),
              (std::vector<std::string>{"forbid-chars=1/0/1 #", "refuse-names=1/0/1 -a#.TMP",
                                        "no-start=1/0/1 starts with -"}));
    // A limit takes digits of any script and any size, as THRESHOLD does.
    for (const auto& [text, file, folder] :
         std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>{
             {"\xD9\xA2\xD9\xA5\xD9\xA9", 259, 259},                       // Arabic-Indic
             {"\xEF\xBC\x92\xEF\xBC\x95\xEF\xBC\x99/247:utf16", 259, 247}, // fullwidth
             {"99999999999999999999", UINT64_MAX, UINT64_MAX},
             {"0018446744073709551615", UINT64_MAX, UINT64_MAX}}) {
        RuleSet s;
        ASSERT_EQ(build_rules({arg(RuleOption::MaxPath, text)}, s, maps), "") << text;
        EXPECT_EQ(s.rules[0].file_limit, file) << text;
        EXPECT_EQ(s.rules[0].folder_limit, folder) << text;
    }
    for (const char* bad : {"", "12a", "10:furlongs", "5/", "/5", "-1", "+5", "1e3", "\xC2\xB2"}) {
        RuleSet s;
        EXPECT_NE(build_rules({arg(RuleOption::MaxPath, bad)}, s, maps), "") << bad;
    }
    RuleSet s;
    EXPECT_NE(build_rules({arg(RuleOption::ForbidChars, "")}, s, maps), "");
    EXPECT_NE(build_rules({arg(RuleOption::Target, "fat32")}, s, maps), "");
    std::vector<PathMap> m;
    EXPECT_NE(build_rules({arg(RuleOption::Map, "/a=/b")}, s, m), ""); // a map needs a rule
}

TEST(Rules, MapsCountTheDestinationsRoot) {
    struct MapCase {
        std::vector<std::string> maps;
        std::string path;
        std::string counted;
    };
    const std::vector<MapCase> cases = {
        {{"/srv/share=https://contoso.sharepoint.com/sites/hr/Shared%20Documents"},
         "/srv/share/a b.txt",
         "sites/hr/Shared Documents/a b.txt"},
        // Trailing separators on either side; escapes of UTF-8; a query and a fragment.
        {{"/srv/share//=https://contoso.sharepoint.com/sites/hr/Shared%20Documents/?web=1#x"},
         "/srv/share/d/e",
         "sites/hr/Shared Documents/d/e"},
        {{"/srv/share=https://h.example/sites/caf%C3%A9/%E2%82%AC%zz"},
         "/srv/share/f",
         "sites/caf\xC3\xA9/\xE2\x82\xAC%zz/f"},
        // %00 is a character like any other, not the end of the name.
        {{"/srv/share=https://h.example/a%00b"}, "/srv/share/f", std::string("a\0b/f", 5)},
        // The address of a library's page in a browser: the folder it shows.
        {{"/srv/share=https://c.sharepoint.com/sites/hr/Shared%20Documents/Forms/"
          "AllItems.aspx?viewid=x&id=%2Fsites%2Fhr%2FShared%20Documents%2FProjects"},
         "/srv/share/f",
         "sites/hr/Shared Documents/Projects/f"},
        {{"/srv/share=https://c.sharepoint.com/sites/hr/Shared%20Documents/forms/allitems.aspx"},
         "/srv/share/f",
         "sites/hr/Shared Documents/f"},
        {{"/srv/share=https://h.example"}, "/srv/share/g/h", "g/h"},
        {{"/srv/share=https://h.example/"}, "/srv/share/g", "g"},
        {{"/srv/share=/mnt/dest/"}, "/srv/share/x", "/mnt/dest/x"},
        {{"/srv/share=D:\\Data"}, "/srv/share/x", "D:\\Data\\x"},
        {{"/srv/share=D:\\Data"}, "/srv/share/x/y", "D:\\Data\\x\\y"},
        // Separators at the end of TO do not count, whichever the platform; a root keeps one.
        {{"/srv/share=D:\\Data\\"}, "/srv/share/x", "D:\\Data\\x"},
        {{"/srv/share=D:\\Data\\\\"}, "/srv/share/x", "D:\\Data\\x"},
        {{"/srv/share=D:\\"}, "/srv/share/x", "D:\\x"},
        {{"/srv/share=D:/Data/"}, "/srv/share/x", "D:/Data/x"},
        {{"/srv/share=/mnt/dest//"}, "/srv/share/x", "/mnt/dest/x"},
        {{"/srv/share=/"}, "/srv/share/x", "/x"},
        {{"/srv/share=D:\\Data\\"}, "/srv/share", "D:\\Data"},
        // The longest FROM that matches wins; a FROM matches whole names only.
        {{"/srv=/a", "/srv/share=/b"}, "/srv/share/x", "/b/x"},
        {{"/srv/share=/b", "/srv=/a"}, "/srv/other/x", "/a/other/x"},
        {{"/srv/share=/b"}, "/srv/sharepoint/x", "/srv/sharepoint/x"},
        // The folder FROM itself counts as TO.
        {{"/srv/share=/b/c"}, "/srv/share", "/b/c"},
    };
    RuleSet set;
    set.rules.push_back(limit(RuleKind::PathLimit, kUtf16, 0));
    for (const MapCase& c : cases) {
        std::vector<PathMap> maps;
        for (const std::string& m : c.maps) {
            std::string error;
            std::optional<PathMap> map = parse_map(native(m), error);
            ASSERT_TRUE(map) << m << ": " << error;
            maps.push_back(*map);
        }
        std::string counted;
        const std::vector<std::string> got = breaches(set, c.path, maps, &counted);
        EXPECT_EQ(counted, c.counted) << c.path;
        // The length is the counted path's.
        const std::size_t units = QString::fromStdString(c.counted).size();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], "limit=" + std::to_string(units) + "/0/" + std::to_string(units))
            << c.path;
    }
    std::string error;
    for (const char* bad : {"/srv", "=/x", "/srv="})
        EXPECT_FALSE(parse_map(native(bad), error)) << bad;
    EXPECT_FALSE(is_url(u"C://x"));
    EXPECT_TRUE(is_url(u"https://x"));
}

} // namespace

// The walk's own test may only leave out paths that break no rule: below the bound, a path of
// the most units per code point keeps every limit; one code point more can break it.
TEST(Rules, WalkThresholdLeavesOutOnlyPathsThatBreakNothing) {
    auto arg = [](RuleOption o, const std::string& v) { return RuleArgument{o, native(v)}; };
    struct Case {
        std::vector<RuleArgument> args;
        bool mapped;
        std::uint64_t want;
    };
    const Case cases[] = {
        {{arg(RuleOption::MaxPath, "300")}, false, 300},
        {{arg(RuleOption::MaxPath, "300/250")}, false, 250},
        {{arg(RuleOption::MaxPath, "301:utf16")}, false, 150},
        {{arg(RuleOption::MaxPath, "400:bytes"), arg(RuleOption::MaxName, "90")}, false, 90},
        {{arg(RuleOption::MaxPath, "300:nfd-chars")}, false, 0},
        {{arg(RuleOption::MaxPath, "300"), arg(RuleOption::ForbidChars, ":")}, false, 0},
        {{arg(RuleOption::MaxPath, "300")}, true, 0},
        {{arg(RuleOption::Target, "ustar")}, false, 25},
    };
    for (const Case& c : cases) {
        RuleSet set;
        std::vector<PathMap> maps;
        ASSERT_EQ(build_rules(c.args, set, maps), "");
        EXPECT_EQ(set.walk_threshold(c.mapped), c.want) << set.rules.front().limit_text();
    }
    // At the bound itself: a path of that many code points of 4 UTF-8 bytes each keeps the
    // bytes limit, and one more breaks it.
    RuleSet set;
    std::vector<PathMap> maps;
    ASSERT_EQ(build_rules({arg(RuleOption::MaxPath, "400:bytes")}, set, maps), "");
    const std::uint64_t bound = set.walk_threshold(false);
    RuleChecker checker(set, {});
    Hit hit;
    EXPECT_FALSE(checker.check(native("/" + repeat("\xF0\x9F\x98\x80", int(bound) - 1)),
                               EntryKind::Other, hit));
    EXPECT_TRUE(
        checker.check(native("/" + repeat("\xF0\x9F\x98\x80", int(bound))), EntryKind::Other, hit));
}
