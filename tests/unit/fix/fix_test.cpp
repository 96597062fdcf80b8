// The fix engine on its own: how names are cut and mended, how a proposal settles clashes as
// the destination compares names, how a list is read back and refused, how a whole list is
// checked, and what apply and undo decide from a journal and the disk after a kill.

#include "apply.h"
#include "fixture_tree.h"
#include "journal.h"
#include "options.h"
#include "propose.h"
#include "rename_list.h"

#include <gtest/gtest.h>

#include <QString>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>

namespace kestovar::fix {
namespace {

using kestovar::testing::TempTree;

// Code points, counted here without the engine's help.
std::size_t chars(const std::string& s) {
    return static_cast<std::size_t>(
        QString::fromUtf8(s.data(), static_cast<int>(s.size())).toStdU32String().size());
}

check::RuleSet rules_of(std::vector<std::string> args) {
    std::vector<NativeString> native(args.begin(), args.end());
    native.push_back("/srv");
    cli::ParseResult parsed = cli::parse_arguments(native);
    EXPECT_EQ(parsed.error, "") << args.front();
    return parsed.options.rules;
}

struct CutCase {
    const char* name;
    bool folder;
    std::uint64_t target, min;
    const char* want;
};

TEST(CutName, KeepsExtensionWordsWholeCharactersAndTheMinimum) {
    const CutCase cases[] = {
        // A word boundary near the cut; the space it leaves is trimmed.
        {"Quarterly reports of the year.docx", false, 22, 8, "Quarterly reports.docx"},
        // No boundary near enough: the cut falls inside a word.
        {"Quarterly reports of the year.docx", false, 20, 8, "Quarterly repor.docx"},
        // A folder has no extension: its last period is just a character.
        {"Release 2.0 candidates and notes", true, 12, 8, "Release 2.0"},
        // Never below the minimum, even where the target asks for less.
        {"abcdefghijklmnop.txt", false, 5, 8, "abcd.txt"},
        // A name shorter than the minimum is left whole; one just longer keeps the minimum.
        {"ab.txt", false, 3, 8, "ab.txt"},
        {"short.txt", false, 3, 8, "shor.txt"},
        // The cut falls before a combining mark's base, never between the two.
        {"Cafe\xCC\x81 Cafe\xCC\x81 Cafe\xCC\x81", true, 4, 1, "Caf"},
        // A family emoji (joined by zero-width joiners) is one character to a cut.
        {"ab\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7xyz", true, 4,
         1, "ab"},
        // A byte that starts no character is one unit of its own, kept whole.
        {"ab\xFF\xFE"
         "cdefgh",
         true, 4, 1, "ab\xFF\xFE"},
        // Periods and spaces a cut leaves at the end go.
        {"notes . . . and more", true, 9, 3, "notes"},
    };
    for (const CutCase& c : cases) {
        const std::string got = cut_name(
            c.name, c.folder, check::Measure{check::Unit::CodePoints, false}, c.target, c.min);
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(CutName, CountsInTheRulesOwnUnit) {
    // "é" is two UTF-8 bytes: a byte limit of 8 keeps four of them, a code point limit eight.
    const std::string name =
        "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
    EXPECT_EQ(chars(cut_name(name, true, {check::Unit::Utf8Bytes, false}, 8, 1)), 4u);
    EXPECT_EQ(chars(cut_name(name, true, {check::Unit::CodePoints, false}, 8, 1)), 8u);
    // An emoji outside the BMP is two UTF-16 units: a limit of 5 holds two of them.
    const std::string faces = "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80";
    EXPECT_EQ(chars(cut_name(faces, true, {check::Unit::Utf16, false}, 5, 1)), 2u);
}

TEST(MendName, NamesThatBreakARuleOfTheirOwnKeepTheirLook) {
    const check::RuleSet windows = rules_of({"--target=windows"});
    const check::RuleSet sharepoint = rules_of({"--target=sharepoint"});
    const struct {
        const check::RuleSet& rules;
        const char* name;
        bool folder;
        const char* want;
    } cases[] = {
        {windows, "CON.txt", false, "CON_.txt"},
        {windows, "con", true, "con_"},
        {windows, "what? a:b*c.txt", false, "what_ a_b_c.txt"},
        {windows, "  padded name. ", true, "  padded name"},
        {windows, "plain name.txt", false, "plain name.txt"},
        {sharepoint, "~$report.docx", false, "~_report.docx"},
        {sharepoint, "site_vti_cnf", true, "site_vti-cnf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mend_name(c.name, c.folder, c.rules, ProposeSettings{}), c.want) << c.name;
        // Mended once, a name breaks none of its rules: mending again changes nothing.
        EXPECT_EQ(mend_name(c.want, c.folder, c.rules, ProposeSettings{}), c.want) << c.want;
    }
}

// A proposal over hits given by hand, with the rows it lists.
struct Proposal {
    std::vector<ListRow> renames, unfixable;
};
Proposal propose(const TempTree& tree, std::uint64_t threshold,
                 const std::vector<std::string>& hits, bool fold) {
    Proposer p(nullptr, threshold, ProposeSettings{8, U'_', fold});
    p.begin_top(tree.root());
    for (const std::string& h : hits) {
        const std::string path = tree.path(h);
        p.add_threshold_hit(path, chars(path));
    }
    p.decide();
    Proposal out;
    p.rows([&](const ListRow& r) {
        (r.what == RowKind::Rename ? out.renames : out.unfixable).push_back(r);
    });
    // The rows come again, the same, for a save that starts over.
    std::size_t again = 0;
    p.rows([&](const ListRow&) { ++again; });
    EXPECT_EQ(again, out.renames.size() + out.unfixable.size());
    return out;
}

// The destination's key, worked out here: case folded and NFC, or the bytes.
std::string key(const std::string& name, bool fold) {
    if (!fold)
        return name;
    return QString::fromUtf8(name.data(), static_cast<int>(name.size()))
        .normalized(QString::NormalizationForm_C)
        .toCaseFolded()
        .normalized(QString::NormalizationForm_C)
        .toStdString();
}

TEST(Propose, NewNamesNeverClashAsTheDestinationComparesThem) {
    for (const bool fold : {false, true}) {
        TempTree tree;
        tree.dir("d");
        // Two files whose cuts meet, and siblings that are there already: one equal to the cut
        // in bytes, one only in case, one only in NFD.
        const std::vector<std::string> long_names = {
            "Quarterly figures of the year north.xlsx",
            "Quarterly figures of the year south.xlsx",
            "Quarterly figures of the year west.xlsx",
        };
        for (const std::string& n : long_names)
            tree.file("d/" + n);
        tree.file("d/Quarterly figures.xlsx");
        tree.file("d/QUARTERLY FIGURES~2.xlsx");
        const std::string limit_path = tree.path("d/Quarterly figures.xlsx");
        const Proposal p =
            propose(tree, chars(limit_path),
                    {"d/" + long_names[0], "d/" + long_names[1], "d/" + long_names[2]}, fold);
        ASSERT_EQ(p.renames.size(), 3u) << fold;
        EXPECT_TRUE(p.unfixable.empty());
        std::set<std::string> taken;
        for (const auto& entry : std::filesystem::directory_iterator(tree.path("d")))
            taken.insert(key(entry.path().filename().string(), fold));
        for (const ListRow& r : p.renames) {
            EXPECT_LE(chars(r.path) - chars(r.old_name) + chars(r.new_name), chars(limit_path))
                << r.new_name;
            EXPECT_EQ(r.new_name.substr(r.new_name.size() - 5), ".xlsx");
            EXPECT_TRUE(taken.insert(key(r.new_name, fold)).second)
                << r.new_name << " clashes, fold " << fold;
        }
    }
}

TEST(Propose, AHitNoCutWithinTheMinimumFixesIsListedWithWhatItNeeds) {
    TempTree tree;
    tree.dir("abcdefghij/klmnopqrst");
    tree.file("abcdefghij/klmnopqrst/uvwxyzabcd.txt");
    const std::string hit = "abcdefghij/klmnopqrst/uvwxyzabcd.txt";
    // Every name cut to 8 characters frees 2 + 2 + 6 at most: 11 over is beyond reach.
    const Proposal p = propose(tree, chars(tree.path(hit)) - 11, {hit}, false);
    EXPECT_TRUE(p.renames.empty());
    ASSERT_EQ(p.unfixable.size(), 1u);
    EXPECT_EQ(p.unfixable[0].path, tree.path(hit));
    EXPECT_NE(p.unfixable[0].reason.find("11 code points over"), std::string::npos)
        << p.unfixable[0].reason;
    // 10 over is just within reach: the cuts take it, and nothing is listed as unfixable.
    const Proposal q = propose(tree, chars(tree.path(hit)) - 10, {hit}, false);
    EXPECT_TRUE(q.unfixable.empty());
    std::size_t lost = 0;
    for (const ListRow& r : q.renames) {
        EXPECT_GE(chars(r.new_name), 8u) << r.new_name;
        lost += chars(r.old_name) - chars(r.new_name);
    }
    EXPECT_GE(lost, 10u);
}

// A whole list, as CSV, with the rows given.
std::string csv_list(const std::vector<ListRow>& rows) {
    std::string out;
    append_csv_header(out);
    ListRow t;
    t.what = RowKind::Threshold;
    t.reason = "20";
    append_csv_row(out, t);
    ListRow f;
    f.what = RowKind::Folder;
    f.path = "/srv/share";
    append_csv_row(out, f);
    for (const ListRow& r : rows)
        append_csv_row(out, r);
    ListRow e;
    e.what = RowKind::End;
    append_csv_row(out, e);
    return out;
}

ListRow rename_row(const std::string& below, const std::string& old_name,
                   const std::string& new_name, Identity id = {1, 2, 3}) {
    ListRow r;
    r.what = RowKind::Rename;
    r.path = "/srv/share/" + below + (below.empty() ? "" : "/") + old_name;
    r.old_name = old_name;
    r.new_name = new_name;
    r.id = id;
    r.reason = "threshold; fixes 1 hit";
    return r;
}

TEST(RenameList, EveryNameComesBackByteForByteInBothForms) {
    const std::vector<std::string> names = {
        "plain",
        "comma, and \"quotes\"",
        "line\r\nbreak",
        "back\\slash",
        "bad\xFF\xFE bytes",
        "\\x41 is not A",
        "tab\there",
        "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80",
    };
    std::vector<ListRow> rows;
    for (std::size_t k = 0; k < names.size(); ++k)
        rows.push_back(rename_row("d", names[k], names[(k + 1) % names.size()],
                                  {k, UINT64_MAX - k, 1797859263885970250u}));
    for (const bool json : {false, true}) {
        std::string bytes;
        if (json) {
            for (const char* what : {"threshold", "folder"}) {
                ListRow r;
                r.what = std::string(what) == "threshold" ? RowKind::Threshold : RowKind::Folder;
                r.reason = r.what == RowKind::Threshold ? "20" : "";
                r.path = r.what == RowKind::Folder ? "/srv/share" : "";
                append_json_row(bytes, r);
            }
            for (const ListRow& r : rows)
                append_json_row(bytes, r);
            ListRow e;
            e.what = RowKind::End;
            append_json_row(bytes, e);
        } else {
            bytes = csv_list(rows);
        }
        RenameList list;
        std::string error;
        ASSERT_TRUE(parse_list(bytes, json, list, error)) << error;
        ASSERT_EQ(list.renames.size(), rows.size());
        for (std::size_t k = 0; k < rows.size(); ++k) {
            EXPECT_EQ(list.renames[k].path, rows[k].path) << json;
            EXPECT_EQ(list.renames[k].old_name, rows[k].old_name);
            EXPECT_EQ(list.renames[k].new_name, rows[k].new_name);
            EXPECT_EQ(list.renames[k].id, rows[k].id);
        }
    }
}

TEST(RenameList, ADamagedListIsRefusedNamingTheRow) {
    const std::string good = csv_list({rename_row("d", "the old one", "fresh")});
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        const std::size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    const struct {
        std::string bytes;
        const char* why;
    } cases[] = {
        {good.substr(0, good.rfind("end,")), "its end row is missing"},
        {good.substr(0, good.rfind("the old one,fresh") + 4), "row 4: "},
        {replaced(",the old one,", ",\"the old one,"), "row 4: a quoted field is not closed"},
        {replaced("rename,", "renamed,"), "row 4: "},
        {replaced(",1,2,3,", ",1,x2,3,"), "row 4: the identity"},
        {replaced(",fresh,", ",n\\q,"), "row 4: new name: a backslash stands for"},
        {replaced(",fresh,", ",n\xC3(,"), "row 4: new name: not well-formed UTF-8"},
        {replaced("the old one,fresh", "the old one"), "row 4: 7 fields where 8 belong"},
        {replaced("what,path", "path,what"), "row 1: not a list of renames"},
        {good + "rename,/srv/share/x,1,2,3,x,y,z\r\n", "a row after the end row"},
        {replaced("threshold,,,,,,,20\r\n", ""), "neither the threshold nor the rules"},
        {replaced("folder,/srv/share,,,,,,\r\n", ""), "names no folder"},
    };
    for (const auto& c : cases) {
        RenameList list;
        std::string error;
        EXPECT_FALSE(parse_list(c.bytes, false, list, error)) << c.why;
        EXPECT_NE(error.find(c.why), std::string::npos)
            << "wanted '" << c.why << "', got '" << error << "'";
    }
}

TEST(RenameList, HalfASurrogatePairInAJsonNameIsRefusedNotGuessed) {
    // Shown text may stand U+FFFD for it, but a name must come back exactly: a list whose
    // name cannot be given back is refused, whichever half stands alone.
    ListRow head;
    head.what = RowKind::Threshold;
    head.reason = "20";
    ListRow folder;
    folder.what = RowKind::Folder;
    folder.path = "/srv/share";
    ListRow end;
    end.what = RowKind::End;
    std::string good;
    append_json_row(good, head);
    append_json_row(good, folder);
    append_json_row(good, rename_row("d", "old", "NEWNAME"));
    append_json_row(good, end);
    const struct {
        const char* name;
        bool accepted;
    } cases[] = {
        {"x\\ud83d\\ude00y", true}, // a whole pair
        {"x\\ud83dy", false},
        {"x\\ude00y", false},
        {"x\\ud83d\\u0041", false},
    };
    for (const auto& c : cases) {
        std::string bytes = good;
        const std::size_t at = bytes.find("NEWNAME");
        ASSERT_NE(at, std::string::npos);
        bytes.replace(at, 7, c.name);
        RenameList list;
        std::string error;
        EXPECT_EQ(parse_list(bytes, true, list, error), c.accepted) << c.name << ": " << error;
        if (c.accepted) {
            ASSERT_EQ(list.renames.size(), 1u);
            EXPECT_EQ(list.renames[0].new_name, "x\xF0\x9F\x98\x80y");
        }
    }
}

TEST(CheckList, AListThatCannotBeDoneSafelyIsRefusedAsAWholeNamingTheRow) {
    const struct {
        std::vector<ListRow> rows;
        bool fold;
        const char* why;
    } cases[] = {
        {{rename_row("d", "a", "")}, false, "row 4: the new name is empty"},
        {{rename_row("d", "a", ".")}, false, "row 4: the new name is '.'"},
        {{rename_row("d", "a", "..")}, false, "row 4: the new name is '..'"},
        {{rename_row("d", "a", "x/y")}, false, "row 4: the new name holds a separator"},
        {{rename_row("d", "a", std::string("x\0y", 3))}, false, "holds a NUL"},
        {{rename_row("d", "a", "Same"), rename_row("d", "b", "Same")},
         false,
         "row 5: the new name 'Same' clashes with the new name of row 4"},
        {{rename_row("d", "a", "Same"), rename_row("d", "b", "sAME")},
         true,
         "row 5: the new name 'sAME' clashes"},
        // NFC against NFD: the same name at a destination that ignores the difference.
        {{rename_row("d", "a", "caf\xC3\xA9"), rename_row("d", "b", "cafe\xCC\x81")},
         true,
         "row 5: the new name"},
        {{[] {
             ListRow r = rename_row("d", "a", "b");
             r.path = "/srv/other/d/a";
             return r;
         }()},
         false,
         "row 4: '/srv/other/d/a' lies outside the folders that were scanned"},
        {{[] {
             ListRow r = rename_row("d", "a", "b");
             r.path = "/srv/share/d/../../etc/a";
             return r;
         }()},
         false,
         "is not a plain path beneath"},
        {{[] {
             ListRow r = rename_row("d", "a", "b");
             r.old_name = "c";
             return r;
         }()},
         false,
         "row 4: the path does not end in the old name 'c'"},
        {{rename_row("d", "a", "b"), rename_row("d", "a", "c")},
         false,
         "row 5: '/srv/share/d/a' is renamed by an earlier row too"},
    };
    for (const auto& c : cases) {
        RenameList list;
        std::string error;
        ASSERT_TRUE(parse_list(csv_list(c.rows), false, list, error)) << error;
        FixSettings settings;
        settings.fold_names = c.fold;
        std::vector<PlannedRename> order;
        EXPECT_FALSE(check_list(list, settings, order, error)) << c.why;
        EXPECT_NE(error.find(c.why), std::string::npos)
            << "wanted '" << c.why << "', got '" << error << "'";
    }
    // The same names in different folders, or differing only in case where case counts, pass.
    RenameList list;
    std::string error;
    ASSERT_TRUE(parse_list(csv_list({rename_row("d", "a", "Same"), rename_row("e", "a", "Same"),
                                     rename_row("d", "b", "sAME")}),
                           false, list, error));
    std::vector<PlannedRename> order;
    EXPECT_TRUE(check_list(list, FixSettings{}, order, error)) << error;
    EXPECT_EQ(order.size(), 3u);
}

TEST(CheckList, DeepestFirstSoThatEveryRowFindsItsParentAsScanned) {
    RenameList list;
    std::string error;
    ASSERT_TRUE(parse_list(csv_list({rename_row("", "top", "t"), rename_row("top", "mid", "m"),
                                     rename_row("top/mid", "leaf", "l")}),
                           false, list, error));
    std::vector<PlannedRename> order;
    ASSERT_TRUE(check_list(list, FixSettings{}, order, error)) << error;
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0].old_name, "leaf");
    EXPECT_EQ(order[0].below, "top/mid");
    EXPECT_EQ(order[0].final_below, "t/m"); // where it is found once the others are done
    EXPECT_EQ(order[1].old_name, "mid");
    EXPECT_EQ(order[2].old_name, "top");
}

// Apply and undo on a real tree, with the journal beside it.
class Journaled : public ::testing::Test {
  protected:
    void SetUp() override {
        tree.dir("share/d");
        for (const char* n : {"a-long-name-one", "a-long-name-two", "a-long-name-three"})
            tree.file(std::string("share/d/") + n);
        journal = tree.path("list.csv.journal");
    }

    Identity id_of(const std::string& relative) {
        Identity id;
        bool folder = false;
        SysError e;
        EXPECT_TRUE(identify_path(tree.path(relative), id, folder, e)) << relative;
        return id;
    }

    RenameList list_of(const std::vector<std::pair<std::string, std::string>>& renames) {
        std::vector<ListRow> rows;
        for (const auto& [from, to] : renames) {
            ListRow r = rename_row("d", from, to, id_of("share/d/" + from));
            r.path = tree.path("share/d/" + from);
            rows.push_back(r);
        }
        std::string bytes = csv_list(rows);
        const std::string fake = "folder,/srv/share,";
        bytes.replace(bytes.find(fake), fake.size(), "folder," + tree.path("share") + ",");
        RenameList list;
        std::string error;
        EXPECT_TRUE(parse_list(bytes, false, list, error)) << error;
        return list;
    }

    FixCounts apply(const RenameList& list, bool ok = true, std::size_t batch = 8192) {
        FixSettings s;
        s.batch = batch;
        s.warn = [this](const std::string& line) { warnings.push_back(line); };
        s.out = [](const std::string&) {};
        std::vector<PlannedRename> order;
        std::string error;
        EXPECT_TRUE(check_list(list, s, order, error)) << error;
        FixCounts counts;
        EXPECT_EQ(apply_renames(list, order, journal, s, counts, error), ok) << error;
        return counts;
    }

    FixCounts undo(bool ok = true, std::size_t batch = 8192) {
        FixSettings s;
        s.batch = batch;
        s.warn = [this](const std::string& line) { warnings.push_back(line); };
        s.out = [](const std::string&) {};
        FixCounts counts;
        std::string error;
        EXPECT_EQ(undo_renames(journal, s, counts, error), ok) << error;
        return counts;
    }

    std::set<std::string> names() {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(tree.path("share/d")))
            out.insert(e.path().filename().string());
        return out;
    }

    std::string journal_text() {
        std::ifstream in(journal, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write_journal(const std::string& text) {
        std::ofstream(journal, std::ios::binary | std::ios::trunc) << text;
    }

    TempTree tree;
    std::string journal;
    std::vector<std::string> warnings;
};

const std::set<std::string> kScanned = {"a-long-name-one", "a-long-name-two", "a-long-name-three"};
const std::set<std::string> kRenamed = {"one", "two", "three"};
const std::vector<std::pair<std::string, std::string>> kRenames = {
    {"a-long-name-one", "one"}, {"a-long-name-two", "two"}, {"a-long-name-three", "three"}};

TEST_F(Journaled, AKillAtAnyPointOfTheJournalIsDecidedByTheDisk) {
    const RenameList list = list_of(kRenames);
    const FixCounts first = apply(list);
    EXPECT_EQ(first.renamed, 3u);
    EXPECT_EQ(names(), kRenamed);
    const std::string full = journal_text();
    ASSERT_EQ(undo().renamed, 3u);
    EXPECT_EQ(names(), kScanned);
    const std::string undone = journal_text();
    ASSERT_GT(undone.size(), full.size());

    // The journal as a kill leaves it at each of its bytes, the disk as at that moment (every
    // intent synced, the renames done that its records say or not): apply again finishes.
    std::size_t cases = 0;
    for (std::size_t cut = 1; cut < full.size(); cut += 7, ++cases) {
        write_journal(full.substr(0, cut));
        warnings.clear();
        const FixCounts again = apply(list);
        EXPECT_EQ(names(), kRenamed) << "cut at " << cut;
        EXPECT_EQ(again.renamed + again.already, 3u) << "cut at " << cut;
        EXPECT_EQ(again.skipped, 0u) << "cut at " << cut;
        // And undo, run twice, puts back the scanned names exactly.
        EXPECT_EQ(undo().skipped, 0u);
        EXPECT_EQ(names(), kScanned) << "cut at " << cut;
        const FixCounts twice = undo();
        EXPECT_EQ(twice.renamed, 0u);
        EXPECT_EQ(names(), kScanned);
    }
    EXPECT_GT(cases, 10u);
}

TEST_F(Journaled, BatchesSyncedWhileTheBatchBeforeIsRenamedFinishExactly) {
    // One rename a batch: each batch's intents are synced while the one before is renamed.
    const RenameList list = list_of(kRenames);
    const FixCounts applied = apply(list, true, 1);
    EXPECT_EQ(applied.renamed, 3u);
    EXPECT_EQ(applied.syncs, 5u); // the header, three batches, the end
    EXPECT_EQ(names(), kRenamed);
    // Every intent stands before the record of its rename.
    JournalContents c;
    std::string error;
    ASSERT_TRUE(read_journal(journal, false, c, error)) << error;
    ASSERT_EQ(c.intents.size(), 3u);
    const std::string text = journal_text();
    for (const Intent& i : c.intents) {
        const std::string seq = std::to_string(i.seq);
        const std::size_t intent = text.find("I\t" + seq + "\t");
        const std::size_t done = text.find("\nD\t" + seq + "\t");
        ASSERT_NE(intent, std::string::npos);
        ASSERT_NE(done, std::string::npos);
        EXPECT_LT(intent, done);
    }
    const std::string full = journal_text();
    const FixCounts back = undo(true, 2);
    EXPECT_EQ(back.renamed, 3u);
    EXPECT_EQ(names(), kScanned);
    // The journal cut at each of its lines, as a kill leaves it: apply in batches again
    // finishes, and undo in batches puts back exactly.
    for (std::size_t cut = full.find('\n') + 1; cut < full.size(); cut = full.find('\n', cut) + 1) {
        write_journal(full.substr(0, cut));
        const FixCounts again = apply(list, true, 1);
        EXPECT_EQ(names(), kRenamed) << "cut at " << cut;
        EXPECT_EQ(again.renamed + again.already, 3u) << "cut at " << cut;
        EXPECT_EQ(undo(true, 1).skipped, 0u);
        EXPECT_EQ(names(), kScanned) << "cut at " << cut;
    }
}

TEST_F(Journaled, ADamagedJournalIsRefusedAndACutLastLineDropped) {
    const RenameList list = list_of(kRenames);
    apply(list);
    const std::string full = journal_text();
    JournalContents c;
    std::string error;
    ASSERT_TRUE(read_journal(journal, false, c, error)) << error;
    EXPECT_EQ(c.intents.size(), 3u);
    EXPECT_EQ(c.valid_bytes, full.size());

    const std::size_t second_line = full.find('\n') + 1;
    const struct {
        std::string text;
        bool ok;
        std::size_t intents;
        const char* why;
    } cases[] = {
        // The last line without its end, or with a wrong checksum: a kill while writing it.
        {full.substr(0, full.size() - 3), true, 3, ""},
        {full.substr(0, full.size() - 2) + "0\n", true, 3, ""},
        // A damaged line before the last: refused as a whole.
        {full.substr(0, second_line + 4) + "X" + full.substr(second_line + 5), false, 0,
         "line 2 is damaged"},
        // Someone else's file, however short: never taken for a journal (nor cut by apply).
        {"not a journal\n", false, 0, "not a journal of renames"},
        {"notes", false, 0, "not a journal of renames"},
        // What a kill leaves of the header itself: an empty journal.
        {full.substr(0, 9), true, 0, ""},
        {"", true, 0, ""},
    };
    for (const auto& k : cases) {
        write_journal(k.text);
        JournalContents got;
        std::string why;
        EXPECT_EQ(read_journal(journal, false, got, why), k.ok) << why << " in " << k.text;
        if (k.ok) {
            EXPECT_EQ(got.intents.size(), k.intents);
            EXPECT_LE(got.valid_bytes, k.text.size());
            if (got.valid_bytes > 0) {
                EXPECT_EQ(k.text[got.valid_bytes - 1], '\n');
            }
        } else {
            EXPECT_NE(why.find(k.why), std::string::npos) << why;
        }
    }
    // Apply refuses to journal into someone else's file, and leaves it as it was.
    write_journal("notes");
    {
        FixSettings s;
        s.warn = [](const std::string&) {};
        std::vector<PlannedRename> order;
        ASSERT_TRUE(check_list(list, s, order, error)) << error;
        FixCounts counts;
        EXPECT_FALSE(apply_renames(list, order, journal, s, counts, error));
        EXPECT_NE(error.find("not a journal of renames"), std::string::npos) << error;
        EXPECT_EQ(journal_text(), "notes");
    }
    // A journal that is missing is an empty one to apply, and an error to undo.
    std::filesystem::remove(journal);
    JournalContents none;
    EXPECT_TRUE(read_journal(journal, true, none, error));
    EXPECT_FALSE(read_journal(journal, false, none, error));
}

TEST_F(Journaled, AnEntryChangedOrANameTakenIsSkippedAndNothingIsReplaced) {
    const RenameList list = list_of(kRenames);
    // "one": replaced by another entry of the same name. "two": its new name taken since the
    // list was made. "three": as scanned.
    tree.file("share/d/newcomer");
    std::filesystem::rename(tree.path("share/d/newcomer"), tree.path("share/d/a-long-name-one"));
    tree.file("share/d/two");
    std::ofstream(tree.path("share/d/two")) << "someone else's";
    const FixCounts c = apply(list);
    EXPECT_EQ(c.renamed, 1u);
    EXPECT_EQ(c.skipped, 2u);
    EXPECT_EQ(names(),
              (std::set<std::string>{"a-long-name-one", "a-long-name-two", "two", "three"}));
    std::ifstream kept(tree.path("share/d/two"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "someone else's");
    ASSERT_EQ(warnings.size(), 2u);
    std::sort(warnings.begin(), warnings.end());
    EXPECT_NE(warnings[0].find("a-long-name-one' (row 4): it is no longer the entry that was "
                               "scanned"),
              std::string::npos)
        << warnings[0];
    EXPECT_NE(warnings[1].find("a-long-name-two' (row 5): the name 'two' is taken"),
              std::string::npos)
        << warnings[1];

    // Undo puts back what was renamed; a name taken since is named and left. A row the apply
    // did not rename is no failure of the undo: it is said to be never renamed, with the
    // apply's reason, whatever stands under its names now.
    tree.file("share/d/a-long-name-three");
    warnings.clear();
    const FixCounts u = undo();
    EXPECT_EQ(u.renamed, 0u);
    EXPECT_EQ(u.skipped, 1u);
    EXPECT_EQ(u.never, 1u);
    EXPECT_TRUE(names().count("three"));
    std::sort(warnings.begin(), warnings.end());
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("never renamed '" + tree.path("share/d/a-long-name-one") +
                               "': it is no longer the entry that was scanned"),
              std::string::npos)
        << warnings[0];
    EXPECT_NE(warnings[1].find("not put back '" + tree.path("share/d/three") +
                               "': the name 'a-long-name-three' has been taken since"),
              std::string::npos)
        << warnings[1];
    // Run again with that entry gone too, it says the same: the journal still shows what the
    // apply did not do.
    std::filesystem::remove(tree.path("share/d/a-long-name-one"));
    warnings.clear();
    const FixCounts again = undo();
    EXPECT_EQ(again.skipped, 1u);
    EXPECT_EQ(again.never, 1u);
    ASSERT_EQ(warnings.size(), 2u);
}

} // namespace
} // namespace kestovar::fix
