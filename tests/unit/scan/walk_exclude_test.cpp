#include "exclude.h"
#include "fixture_tree.h"
#include "walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kestovar {
namespace {

using kestovar::testing::TempTree;

struct Recorder final : WalkVisitor {
    std::vector<std::string> hits;
    std::vector<std::string> failed;
    // Where set, the walk is held at its first hit beneath `hold_at` until a lister has listed
    // a folder ahead of it (60 s at most): on a busy machine the listers may otherwise not get
    // a core before so small a walk ends, and the listers' side would go untried.
    const Walker* hold_for = nullptr;
    std::string hold_at;
    bool held = false;
    void hit(NativeView path, std::uint64_t, EntryKind) override {
        hits.push_back(display_utf8(path));
        if (!hold_for || held || hits.back().find(hold_at) == std::string::npos)
            return;
        held = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (hold_for->folders_listed_ahead() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void unreadable(NativeView path, const SysError&) override {
        failed.push_back(display_utf8(path));
    }
};

std::shared_ptr<const ExcludeSet> patterns(std::initializer_list<const char16_t*> texts) {
    auto set = std::make_shared<ExcludeSet>();
    for (const char16_t* t : texts)
        EXPECT_EQ(set->add(native_from_utf16(t)), "");
    return set;
}

// Forty folders, each with a node_modules folder full of things, a file to keep and one to
// leave out; and one folder by path.
void make_tree(const TempTree& t) {
    for (int i = 0; i < 40; ++i) {
        const std::string d = "p" + std::to_string(i);
        t.dir(d + "/node_modules/lib/deep");
        t.file(d + "/node_modules/lib/deep/index.js");
        t.file(d + "/keep.txt");
        t.file(d + "/scratch.tmp");
    }
    t.dir("src/gen/out");
    t.file("src/gen/out/g.c");
    t.dir("gen");
    t.file("gen/keep.c");
}

bool below(const std::vector<std::string>& hits, const std::string& name) {
    return std::any_of(hits.begin(), hits.end(),
                       [&](const std::string& h) { return h.find(name) != std::string::npos; });
}

class WalkExclude : public ::testing::TestWithParam<unsigned> {};

// With listers too (several threads): they must leave out the same folders.
TEST_P(WalkExclude, LeftOutEntriesAreNeitherListedNorCountedAndFoldersNotEntered) {
    TempTree t;
    make_tree(t);
    Recorder all;
    Walker full(0, all);
    full.set_threads(1);
    ASSERT_TRUE(full.walk(t.root()));

    Recorder rec;
    Walker walker(0, rec);
    walker.set_threads(GetParam());
    walker.set_ahead_floor(std::chrono::microseconds(0));
    walker.set_filter(patterns({u"node_modules/", u"*.tmp", u"no-such-name"}), false);
    ASSERT_TRUE(walker.walk(t.root()));

    EXPECT_TRUE(rec.failed.empty());
    EXPECT_FALSE(below(rec.hits, "node_modules"));
    EXPECT_FALSE(below(rec.hits, ".tmp"));
    EXPECT_TRUE(below(rec.hits, "keep.txt"));
    // 40 node_modules, each with lib, deep, index.js; 40 .tmp files.
    EXPECT_EQ(rec.hits.size(), all.hits.size() - 40 * 4 - 40);
    EXPECT_EQ(walker.entries_checked(), rec.hits.size());
    ASSERT_EQ(walker.left_out().size(), 3u);
    EXPECT_EQ(walker.left_out()[0].folders, 40u);
    EXPECT_EQ(walker.left_out()[0].entries, 0u);
    EXPECT_EQ(walker.left_out()[1].entries, 40u);
    EXPECT_EQ(walker.left_out()[2].folders + walker.left_out()[2].entries, 0u);
}

// Path patterns, matched by the listers on the path from the top that each folder they list
// carries: the same hits in the same order as one thread, the same counts, and the listers
// did list.
TEST_P(WalkExclude, PathPatternsLeaveOutTheSameFoldersWhoeverListsThem) {
    TempTree t;
    make_tree(t);
    for (int i = 0; i < 40; ++i) { // a level more, so that listers list below their own folders
        t.dir("p" + std::to_string(i) + "/node_modules/lib/deep/more");
        t.file("p" + std::to_string(i) + "/node_modules/lib/deep/more/x.js");
    }
    auto run = [&](unsigned threads, std::vector<TreeWalk::LeftOut>& counts, std::uint64_t& ahead) {
        Recorder rec;
        Walker walker(0, rec);
        if (threads > 1) {
            rec.hold_for = &walker;
            rec.hold_at = "/p0/";
        }
        walker.set_threads(threads);
        walker.set_ahead_floor(std::chrono::microseconds(0));
        walker.set_filter(patterns({u"p1*/node_modules/lib/deep", u"src/gen", u"/p2/node_modules"}),
                          false);
        EXPECT_TRUE(walker.walk(t.root()));
        counts = walker.left_out();
        ahead = walker.folders_listed_ahead();
        return rec.hits;
    };
    std::vector<TreeWalk::LeftOut> one_counts, counts;
    std::uint64_t ahead = 0;
    const std::vector<std::string> one = run(1, one_counts, ahead);
    EXPECT_FALSE(below(one, "p1/node_modules/lib/deep"));
    EXPECT_FALSE(below(one, "p17/node_modules/lib/deep"));
    EXPECT_TRUE(below(one, "p21/node_modules/lib/deep/more/x.js"));
    EXPECT_FALSE(below(one, "src/gen"));
    EXPECT_FALSE(below(one, "p2/node_modules"));
    ASSERT_EQ(one_counts.size(), 3u);
    EXPECT_EQ(one_counts[0].folders, 11u); // p1, p10..p19
    EXPECT_EQ(one_counts[1].folders, 1u);
    EXPECT_EQ(one_counts[2].folders, 1u);

    const std::vector<std::string> got = run(GetParam(), counts, ahead);
    EXPECT_EQ(got, one);
    ASSERT_EQ(counts.size(), one_counts.size());
    for (std::size_t k = 0; k < counts.size(); ++k) {
        EXPECT_EQ(counts[k].folders, one_counts[k].folders) << k;
        EXPECT_EQ(counts[k].entries, one_counts[k].entries) << k;
    }
    if (GetParam() > 1) {
        EXPECT_GT(ahead, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, WalkExclude, ::testing::Values(1u, 4u));

TEST(WalkExclude, PathPatternsAreRelativeToEachFolderOperand) {
    TempTree t;
    make_tree(t);
    Recorder rec;
    Walker walker(0, rec);
    walker.set_threads(4);
    walker.set_filter(patterns({u"src/gen", u"/p1/keep.txt"}), false);
    ASSERT_TRUE(walker.walk(t.root()));
    EXPECT_FALSE(below(rec.hits, "out"));
    EXPECT_TRUE(below(rec.hits, "keep.c")); // gen at the top is no src/gen
    EXPECT_TRUE(below(rec.hits, "p10/keep.txt"));
    EXPECT_EQ(std::count_if(rec.hits.begin(), rec.hits.end(),
                            [](const std::string& h) { return h.ends_with("keep.txt"); }),
              39);
    EXPECT_EQ(walker.left_out()[0].folders, 1u);
    EXPECT_EQ(walker.left_out()[1].entries, 1u);

    // The same folder as the operand: its own name is not part of the relative path.
    Recorder inner;
    Walker walker2(0, inner);
    walker2.set_filter(patterns({u"out"}), false);
    ASSERT_TRUE(walker2.walk(t.path("src/gen")));
    EXPECT_TRUE(inner.hits.empty());
    EXPECT_EQ(walker2.left_out()[0].folders, 1u);
}

} // namespace
} // namespace kestovar
