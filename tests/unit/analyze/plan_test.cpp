#include "plan.h"

#include "native_path.h"

#include <gtest/gtest.h>

#include <QString>
#include <QVector>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace kestovar;
using namespace kestovar::check;

namespace {

NativeString native(const QString& text) {
    return native_from_utf16(text.toStdU16String());
}

// A tree held as entries in walk order: each folder's entries (folders first, then files),
// then each of its folders' trees in turn, as the walk hands them out.
struct Entry {
    std::vector<QString> names; // from the top down
    bool folder = false;
};

struct Tree {
    QString top = QStringLiteral("top");
    std::vector<Entry> entries; // walk order
};

void grow(std::mt19937& rng, std::vector<QString> above, int depth, std::vector<Entry>& out) {
    static const QString letters[] = {
        "a", "b", "c", QString::fromUtf8("é"), QString::fromUtf8("漢"), QString::fromUtf8("𝄞"),
        "!"};
    auto name = [&] {
        const int size = 1 + static_cast<int>(rng() % 7);
        QString n;
        for (int i = 0; i < size; ++i) {
            // '!' is rare: it stands for a character that a name may not hold.
            const unsigned pick = rng() % 40;
            n += pick == 0 ? letters[6] : letters[pick % 6];
        }
        return n;
    };
    const int folders = depth >= 4 ? 0 : static_cast<int>(rng() % 4);
    const int files = static_cast<int>(rng() % 4);
    std::vector<std::vector<QString>> subfolders;
    std::set<QString> used;
    auto fresh = [&] {
        QString n;
        do
            n = name();
        while (!used.insert(n).second);
        return n;
    };
    for (int i = 0; i < folders; ++i) {
        auto names = above;
        names.push_back(fresh());
        out.push_back({names, true});
        subfolders.push_back(names);
    }
    for (int i = 0; i < files; ++i) {
        auto names = above;
        names.push_back(fresh());
        out.push_back({names, false});
    }
    for (const auto& sub : subfolders)
        grow(rng, sub, depth + 1, out);
}

QString joined(const QString& top, const std::vector<QString>& names) {
    QString p = top;
    for (const QString& n : names)
        p += QChar(static_cast<char16_t>(kSeparator)) + n;
    return p;
}

std::uint64_t units(const QString& text, Unit unit) {
    switch (unit) {
    case Unit::CodePoints:
        return static_cast<std::uint64_t>(text.toUcs4().size());
    case Unit::Utf16:
        return static_cast<std::uint64_t>(text.size());
    case Unit::Utf8Bytes:
        return static_cast<std::uint64_t>(text.toUtf8().size());
    }
    return 0;
}

struct Limit {
    Unit unit;
    std::uint64_t limit;
};

// By how much a path is over each limit, and whether a name breaks the character rule.
struct Measured {
    std::vector<std::uint64_t> over;
    bool other = false;
    bool hit() const {
        return other || std::any_of(over.begin(), over.end(), [](auto o) { return o > 0; });
    }
};

Measured measure(const QString& top, const std::vector<QString>& names,
                 const std::vector<Limit>& limits) {
    Measured m;
    const QString path = joined(top, names);
    for (const Limit& l : limits) {
        const std::uint64_t n = units(path, l.unit);
        m.over.push_back(n > l.limit ? n - l.limit : 0);
    }
    m.other = names.back().contains('!');
    return m;
}

// Whether an entry is the folder itself or lies beneath it: a rename of the folder changes
// the path of both.
bool beneath(const std::vector<QString>& names, const std::vector<QString>& folder) {
    return names.size() >= folder.size() && std::equal(folder.begin(), folder.end(), names.begin());
}

// Which hits beneath `folder` stay hits when it is renamed to `new_name`.
std::set<std::size_t> hits_after_rename(const Tree& tree, const std::vector<QString>& folder,
                                        const QString& new_name, const std::vector<Limit>& limits,
                                        const std::vector<std::size_t>& hits) {
    std::set<std::size_t> still;
    for (const std::size_t h : hits) {
        auto names = tree.entries[h].names;
        if (!beneath(names, folder))
            continue;
        names[folder.size() - 1] = new_name;
        if (measure(tree.top, names, limits).hit())
            still.insert(h);
    }
    return still;
}

void check_against_brute_force(unsigned seed, const std::vector<Limit>& limit_fractions) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Tree tree;
    grow(rng, {}, 0, tree.entries);

    // Limits that a part of the paths break: a fraction of the longest path in each unit.
    std::vector<Limit> limits;
    for (const Limit& l : limit_fractions) {
        std::uint64_t longest = 0;
        for (const Entry& e : tree.entries)
            longest = std::max(longest, units(joined(tree.top, e.names), l.unit));
        limits.push_back({l.unit, longest * l.limit / 100});
    }
    std::vector<PlanRule> rules;
    for (std::size_t r = 0; r < limits.size(); ++r)
        rules.push_back({"rule" + std::to_string(r), Measure{limits[r].unit, false}});

    PlanBuilder builder(rules);
    builder.begin_top(native(tree.top));
    std::vector<std::size_t> hits;
    for (std::size_t i = 0; i < tree.entries.size(); ++i) {
        const Measured m = measure(tree.top, tree.entries[i].names, limits);
        if (!m.hit())
            continue;
        hits.push_back(i);
        builder.add(native(joined(tree.top, tree.entries[i].names)), m.over, m.other,
                    tree.entries[i].folder);
    }
    const std::vector<PlanFolder> plan = builder.finish();

    // Every folder above a hit is in the plan, once, and every folder that is a hit itself.
    std::map<NativeString, std::vector<QString>> folders_above;
    for (const std::size_t h : hits) {
        const auto& names = tree.entries[h].names;
        const std::size_t own = tree.entries[h].folder ? 1 : 0;
        for (std::size_t d = 1; d < names.size() + own; ++d) {
            std::vector<QString> f(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(d));
            folders_above[native(joined(tree.top, f))] = f;
        }
    }
    ASSERT_EQ(plan.size(), folders_above.size());

    std::map<NativeString, std::set<std::size_t>> fixable_sets;
    for (const PlanFolder& f : plan) {
        ASSERT_TRUE(folders_above.count(f.path)) << display_utf8(f.path);
        const std::vector<QString>& folder = folders_above[f.path];
        SCOPED_TRACE(display_utf8(f.path));
        std::set<std::size_t> below;
        for (const std::size_t h : hits)
            if (beneath(tree.entries[h].names, folder))
                below.insert(h);
        EXPECT_EQ(f.hits, below.size());
        EXPECT_EQ(f.depth, folder.size());

        // What a one-character name fixes is all that any rename of it can fix.
        const std::set<std::size_t> left = hits_after_rename(tree, folder, "a", limits, hits);
        std::set<std::size_t> fixable;
        std::set_difference(below.begin(), below.end(), left.begin(), left.end(),
                            std::inserter(fixable, fixable.end()));
        EXPECT_EQ(f.fixable, fixable.size());
        EXPECT_EQ(f.unfixable(), left.size());
        fixable_sets[f.path] = fixable;

        // Per rule, the longest name (in that unit) that fixes all of those for that rule.
        const QString own = folder.back();
        for (std::size_t r = 0; r < limits.size(); ++r) {
            const std::uint64_t n = units(own, limits[r].unit);
            EXPECT_EQ(f.name_length[r], n);
            std::uint64_t keep = 0;
            for (std::uint64_t m = n; m >= 1 && keep == 0; --m) {
                bool all = true;
                for (const std::size_t h : fixable) {
                    auto names = tree.entries[h].names;
                    names[folder.size() - 1] = QString(static_cast<qsizetype>(m), QChar('a'));
                    all = all && measure(tree.top, names, limits).over[r] == 0;
                }
                if (all)
                    keep = m;
            }
            EXPECT_EQ(f.lose[r], fixable.empty() ? 0 : n - keep) << "rule " << r;
        }
        // Renamed to the shortened length, the folder leaves just the unfixable hits.
        if (!fixable.empty()) {
            std::uint64_t shortest = UINT64_MAX;
            for (std::size_t r = 0; r < limits.size(); ++r)
                shortest = std::min(shortest, f.name_length[r] - f.lose[r]);
            const auto after = hits_after_rename(
                tree, folder, QString(static_cast<qsizetype>(shortest), QChar('b')), limits, hits);
            EXPECT_EQ(after, left);
        }
    }

    // The ranking is the greedy one: each folder fixes as many of the hits still left as any
    // folder after it could.
    std::set<std::size_t> fixed;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const auto& mine = fixable_sets[plan[i].path];
        std::uint64_t gain = 0;
        for (const std::size_t h : mine)
            gain += fixed.count(h) ? 0 : 1;
        EXPECT_EQ(plan[i].fixes_more, gain) << "rank " << i + 1;
        for (std::size_t j = i + 1; j < plan.size(); ++j) {
            std::uint64_t other = 0;
            for (const std::size_t h : fixable_sets[plan[j].path])
                other += fixed.count(h) ? 0 : 1;
            EXPECT_LE(other, gain) << "rank " << j + 1 << " beats rank " << i + 1;
        }
        fixed.insert(mine.begin(), mine.end());
    }
}

// The text with each "/" as this platform's separator.
std::string sep(std::string text) {
    std::replace(text.begin(), text.end(), '/', static_cast<char>(kSeparator));
    return text;
}

TEST(Plan, MatchesBruteForceOnRandomTreesWithOneLimit) {
    for (unsigned seed = 1; seed <= 60; ++seed)
        check_against_brute_force(seed, {{Unit::CodePoints, 60}});
}

TEST(Plan, MatchesBruteForceOnRandomTreesWithLimitsInSeveralUnits) {
    for (unsigned seed = 100; seed <= 160; ++seed)
        check_against_brute_force(seed, {{Unit::Utf16, 70}, {Unit::Utf8Bytes, 55}});
}

// Hand-made: a folder high up that fixes most, a deep one, and a hit that no rename fixes.
TEST(Plan, RanksTheFolderThatFixesMostFirstAndPrintsOneLinePerFolder) {
    const Measure chars{Unit::CodePoints, false};
    PlanBuilder builder({{"", chars}});
    // Threshold 50: over is length - 50.
    // Written with "/", joined as the walk joins them.
    builder.begin_top(native(QString::fromStdString(sep("/d"))));
    auto add = [&](const std::string& path, bool other = false) {
        const NativeString p = native(QString::fromStdString(sep(path)));
        const std::uint64_t n = path_length(p);
        const std::uint64_t over[] = {n > 50 ? n - 50 : 0};
        builder.add(p, over, other);
    };
    const std::string a = "/d/department projects";
    add(a + "/alpha team files/report-final.txt");   // over 6
    add(a + "/alpha team files/x/notes-long.txt");   // over 6
    add(a + "/beta/budget-2026-final-version.xlsx"); // over 8: more than "beta" has
    add(a + "/beta/a:b.txt", true);                  // short, but a refused character
    add("/d/z/" + std::string(50, 'q') + ".txt");    // over 9: more than "z" has
    const auto plan = builder.finish();

    std::string text;
    append_plan_text(text, builder.rules(), plan, "\n");
    EXPECT_EQ(text, sep("rank\tfixes\tbeneath\tunfixable\tlose (characters)\tfolder\n"
                        "1\t3\t4\t1\t8\t/d/department projects\n"
                        "2\t0\t2\t0\t6\t/d/department projects/alpha team files\n"
                        "3\t0\t2\t2\t0\t/d/department projects/beta\n"
                        "4\t0\t1\t1\t0\t/d/z\n"
                        "5\t0\t1\t1\t0\t/d/department projects/alpha team files/x\n"));
    EXPECT_EQ(plan[2].other_rules, 1u);
    EXPECT_EQ(plan[0].other_rules, 1u);
}

// A folder that is a hit counts its own path among the hits its rename fixes, and a long
// folder with nothing beneath it is a folder of the plan too.
TEST(Plan, AFolderThatIsAHitIsInItsOwnRow) {
    const Measure chars{Unit::CodePoints, false};
    PlanBuilder builder({{"", chars}});
    builder.begin_top(native(QStringLiteral("c")));
    // Threshold 11, as the walk lists them: c/aaaaaaaaaa (12), c/bbbbbbbbbbbb (14, empty),
    // then what lies in aaaaaaaaaa.
    auto add = [&](const std::string& path, bool folder) {
        const NativeString p = native(QString::fromStdString(sep(path)));
        const std::uint64_t n = path_length(p);
        const std::uint64_t over[] = {n > 11 ? n - 11 : 0};
        builder.add(p, over, false, folder);
    };
    add("c/aaaaaaaaaa", true);
    add("c/bbbbbbbbbbbb", true);
    add("c/aaaaaaaaaa/f", false);
    const auto plan = builder.finish();
    std::string text;
    append_plan_text(text, builder.rules(), plan, "\n");
    EXPECT_EQ(text, sep("rank\tfixes\tbeneath\tunfixable\tlose (characters)\tfolder\n"
                        "1\t2\t2\t0\t3\tc/aaaaaaaaaa\n"
                        "2\t1\t1\t0\t3\tc/bbbbbbbbbbbb\n"));
}

// With a map, a folder that holds FROM or is FROM is no folder to rename: its name is not
// counted; those beneath FROM are.
TEST(Plan, FoldersThatHoldAMapsFromAreLeftOut) {
    PlanBuilder builder({{"", Measure{Unit::CodePoints, false}}});
    builder.set_unrenamable({native(QString::fromStdString(sep("/srv/share/HR department")))});
    builder.begin_top(native(QString::fromStdString(sep("/srv"))));
    const std::uint64_t over[] = {5};
    builder.add(native(QString::fromStdString(sep("/srv/share/HR department/projects/x.txt"))),
                over, false);
    const auto plan = builder.finish();
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(display_utf8(plan[0].path), sep("/srv/share/HR department/projects"));
    EXPECT_EQ(plan[0].fixes_more, 1u);
}

TEST(Plan, NameLengthsPerUnit) {
    struct Row {
        const char* name;
        Unit unit;
        bool nfd;
        std::uint64_t length;
    };
    const Row rows[] = {
        {"abc", Unit::CodePoints, false, 3}, {"é", Unit::Utf8Bytes, false, 2},
        {"é", Unit::Utf8Bytes, true, 3},     {"é", Unit::CodePoints, true, 2},
        {"𝄞𝄞", Unit::Utf16, false, 4},       {"𝄞𝄞", Unit::CodePoints, false, 2},
        {"漢字", Unit::Utf8Bytes, false, 6}, {"漢字", Unit::Utf16, false, 2},
    };
    for (const Row& row : rows)
        EXPECT_EQ(name_length(native(QString::fromUtf8(row.name)), Measure{row.unit, row.nfd}),
                  row.length)
            << row.name;
#ifndef _WIN32
    // A byte that is no UTF-8 is one byte, one unit and one code point, decomposed or not, as
    // the rules count it.
    const Row raw[] = {
        {"\xFF"
         "abc",
         Unit::Utf8Bytes, true, 4},
        {"\xFF"
         "abc",
         Unit::Utf8Bytes, false, 4},
        {"\xFF"
         "abc",
         Unit::Utf16, true, 4},
        {"\xFF"
         "abc",
         Unit::CodePoints, true, 4},
        {"\xFF\xC3\xA9", Unit::Utf8Bytes, true, 4},
        {"\xFF\xC3\xA9", Unit::CodePoints, true, 3},
        {"\xE4\xB8", Unit::Utf8Bytes, true, 2},
    };
    for (const Row& row : raw)
        EXPECT_EQ(name_length(row.name, Measure{row.unit, row.nfd}), row.length)
            << unit_key(Measure{row.unit, row.nfd}) << " " << row.name;
#endif
}

} // namespace
