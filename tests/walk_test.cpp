/*
 * Runs a Walker over small trees built on disk and checks the paths, lengths and failures it hands
 * to its visitor. Most tests go through walk_all, which collects these in a Recorder; the others
 * drive a Walker directly to reach its return value, stop flag or counters. Expected results are
 * either written out by hand or taken from reference_walk, a simple recursive walk using full
 * paths. Sibling order comes from readdir, so tests either read that order from the same folder or
 * sort before comparing.
 */
#include "fixture_tree.h"
#include "walk.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kestovar {
namespace {

using testing::TempTree;

struct Recorder final : WalkVisitor {
    std::vector<std::string> hits;
    std::vector<std::uint64_t> lengths;
    std::vector<std::string> failed;
    std::vector<std::string> reasons;
    // Null by default. When set, every hit raises the flag it points to; the stop test gives the
    // Walker the same flag.
    std::atomic<bool>* stop_after_first = nullptr;

    // Copies the path, and pushes to both vectors on each call, so hits[i] and lengths[i] describe
    // the same entry. failed and reasons are paired the same way.
    void hit(NativeView path, std::uint64_t length) override {
        hits.emplace_back(path);
        lengths.push_back(length);
        if (stop_after_first)
            stop_after_first->store(true);
    }
    void unreadable(NativeView path, const SysError& error) override {
        failed.emplace_back(path);
        reasons.push_back(error.reason);
    }
};

Recorder walk_all(const std::vector<std::string>& tops, std::uint64_t threshold = 0) {
    Recorder r;
    // One walker takes all the tops in order, so the hits of later tops follow those of earlier
    // ones in the same lists. The result of walk is ignored here.
    Walker walker(threshold, r);
    for (const auto& top : tops)
        walker.walk(top);
    return r;
}

// An independent oracle: recursive, by full path, with stat calls for every entry.
void reference_walk(const std::string& root, std::vector<std::string>& out) {
    // A folder that cannot be opened adds nothing of its own; its path was already added by the
    // caller one level up.
    DIR* d = ::opendir(root.c_str());
    if (!d)
        return;
    // dirs and others keep readdir order. enter is the part of dirs that is not a link: a link to
    // a folder is listed among the folders but not descended into.
    std::vector<std::string> dirs, others, enter;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string full = root + (root.back() == '/' ? "" : "/") + name;
        struct stat st, lst;
        // stat follows links, so a link to a folder counts as a folder, while a dangling link
        // fails here and lands in others. lstat then looks at the link itself.
        const bool is_dir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        const bool is_link = ::lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
        (is_dir ? dirs : others).push_back(full);
        // Skipping links also keeps the recursion finite when a link points back to an ancestor.
        if (is_dir && !is_link)
            enter.push_back(full);
    }
    ::closedir(d);
    // The whole level is written out before any subtree. With folders p and q and file f, the
    // order is p, q, f, then everything under p, then everything under q.
    out.insert(out.end(), dirs.begin(), dirs.end());
    out.insert(out.end(), others.begin(), others.end());
    for (const auto& sub : enter)
        reference_walk(sub, out);
}

// Returns names in raw readdir order, which is up to the file system and need not be alphabetical
// or follow creation order.
std::vector<std::string> listing_order(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    while (const dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
}

TEST(Walk, DirectoriesFirstThenOthersThenSubtreesInListingOrder) {
    TempTree t;
    t.file("b.txt");
    t.dir("sub2");
    t.file("a.txt");
    t.dir("sub1");
    t.file("sub1/x");
    t.file("sub2/y");
    const std::string r = t.root();

    std::vector<std::string> expected;
    std::vector<std::string> files;
    std::vector<std::string> subs;
    // Only the two folders have names starting with "sub", so the prefix alone separates folders
    // from files.
    for (const auto& name : listing_order(r))
        (name.rfind("sub", 0) == 0 ? subs : files).push_back(name);
    for (const auto& s : subs)
        expected.push_back(r + "/" + s);
    for (const auto& f : files)
        expected.push_back(r + "/" + f);
    for (const auto& s : subs)
        expected.push_back(r + "/" + s + (s == "sub1" ? "/x" : "/y"));

    EXPECT_EQ(walk_all({r}).hits, expected);
}

TEST(Walk, MatchesAnIndependentWalkOnAMixedTree) {
    TempTree t;
    for (const char* d : {"a/b/c", "a/d", "e", "f/g/h/i", "space dir /x"})
        t.dir(d);
    for (const char* f : {"a/1", "a/b/2", "a/b/c/3", "e/4", "f/g/h/i/5", "top", "space dir /x/ "})
        t.file(f);
    // Three kinds of link: to a folder (grouped with folders, not entered), to nothing, and to a
    // file (both grouped with the other entries).
    t.link(t.path("a"), "e/link_to_a");
    t.link("missing", "e/dangling");
    t.link(t.path("top"), "f/link_to_file");
    t.fifo("f/pipe");

    std::vector<std::string> expected;
    reference_walk(t.root(), expected);
    const Recorder r = walk_all({t.root()});
    EXPECT_EQ(r.hits, expected);
    EXPECT_TRUE(r.failed.empty());
}

TEST(Walk, ThresholdIsStrictAndLengthIsThatOfTheComposedPath) {
    TempTree t;
    t.file("report.txt");
    const std::string full = t.root() + "/report.txt";
    const std::uint64_t len = full.size();

    // A path of exactly len characters is not a hit at threshold len but is at len - 1. The top
    // folder itself is not reported, so the file is the only hit.
    EXPECT_TRUE(walk_all({t.root()}, len).hits.empty());
    const Recorder r = walk_all({t.root()}, len - 1);
    ASSERT_EQ(r.hits, std::vector<std::string>{full});
    EXPECT_EQ(r.lengths, std::vector<std::uint64_t>{len});
    // No length can exceed the largest value; a comparison written as length >= threshold + 1
    // would wrap to 0 and report everything.
    EXPECT_TRUE(walk_all({t.root()}, UINT64_MAX).hits.empty());
}

TEST(Walk, LinksBelowTheTopAreTestedButNeverEntered) {
    TempTree t;
    t.dir("real");
    t.file("real/inside");
    t.link(t.path("real"), "link");
    t.link(".", "real/loop"); // a circle back to its own folder

    const Recorder below = walk_all({t.root()});
    std::vector<std::string> sorted = below.hits;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{t.path("link"), t.path("real"),
                                                t.path("real/inside"), t.path("real/loop")}));

    // Given as a folder line, the link is walked like any other top.
    const Recorder top = walk_all({t.path("link")});
    std::vector<std::string> top_sorted = top.hits;
    std::sort(top_sorted.begin(), top_sorted.end());
    EXPECT_EQ(top_sorted, (std::vector<std::string>{t.path("link/inside"), t.path("link/loop")}));
}

TEST(Walk, FolderLinesAreUsedAsWritten) {
    TempTree t;
    t.dir("d/sub");
    t.file("d/sub/x");

    // A trailing separator is not doubled; two trailing separators are kept.
    EXPECT_EQ(walk_all({t.path("d/")}).hits,
              (std::vector<std::string>{t.path("d/sub"), t.path("d/sub/x")}));
    EXPECT_EQ(walk_all({t.path("d//")}).hits,
              (std::vector<std::string>{t.path("d//sub"), t.path("d//sub/x")}));

    // The same folder twice, and a folder inside another, are walked again each time.
    const Recorder twice = walk_all({t.path("d"), t.path("d"), t.path("d/sub")});
    EXPECT_EQ(twice.hits,
              (std::vector<std::string>{t.path("d/sub"), t.path("d/sub/x"), t.path("d/sub"),
                                        t.path("d/sub/x"), t.path("d/sub/x")}));

    // A relative line is walked from the working directory and its hits stay relative.
    char old_cwd[4096];
    ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(::chdir(t.root().c_str()), 0);
    const Recorder relative = walk_all({"d"});
    // The working directory belongs to the whole process, so it is restored before the results are
    // checked.
    ASSERT_EQ(::chdir(old_cwd), 0);
    EXPECT_EQ(relative.hits, (std::vector<std::string>{"d/sub", "d/sub/x"}));
    EXPECT_EQ(relative.lengths, (std::vector<std::uint64_t>{5, 7}));
}

TEST(Walk, FolderLinesThatNameNoDirectoryAreReportedAndYieldNothing) {
    TempTree t;
    t.file("plain");
    t.dir("d");
    t.file("d/x");
    // The explicit length of 11 (the NUL plus ten characters) keeps the text after the NUL, which
    // a plain literal conversion would drop.
    const std::string with_nul = t.path("d") + std::string("\0/elsewhere", 11);

    Recorder r;
    Walker walker(0, r);
    walker.walk(t.path("plain"));
    walker.walk(t.path("missing"));
    walker.walk(with_nul); // must not be taken as the folder before the NUL
    // This call adds no failure record, so four walks leave three entries in failed.
    walker.walk("", false);
    EXPECT_TRUE(r.hits.empty());
    // An ASSERT, because the lines below index reasons[0] to reasons[2].
    ASSERT_EQ(r.failed.size(), 3u);
    EXPECT_EQ(r.reasons[0], "Not a directory");
    EXPECT_EQ(r.reasons[1], "No such file or directory");
    EXPECT_EQ(r.reasons[2], "Invalid argument");
}

TEST(Walk, UnreadableFolderIsItselfAHitButNothingBeneathIt) {
    TempTree t;
    t.dir("open");
    t.file("open/seen");
    t.dir("closed");
    t.file("closed/hidden");
    // Mode 0000 does not stop root from reading the folder, hence the unprivileged run below.
    t.chmod("closed", 0000);

    // The lambda returns its findings as text, one line per hit or failure, and the checks outside
    // search that text.
    const std::optional<std::string> out = testing::run_unprivileged([&] {
        const Recorder r = walk_all({t.root()});
        std::string text;
        for (const auto& h : r.hits)
            text += "hit " + h + "\n";
        for (std::size_t i = 0; i < r.failed.size(); ++i)
            text += "unreadable " + r.failed[i] + ": " + r.reasons[i] + "\n";
        return text;
    });
    ASSERT_TRUE(out.has_value()) << "could not run the walk as an unprivileged user";
    // The closed folder is still a hit because its name is read from its parent, which is
    // readable.
    EXPECT_NE(out->find("hit " + t.path("closed") + "\n"), std::string::npos) << *out;
    EXPECT_NE(out->find("hit " + t.path("open/seen") + "\n"), std::string::npos) << *out;
    EXPECT_EQ(out->find("hidden"), std::string::npos) << *out;
    EXPECT_NE(out->find("unreadable " + t.path("closed") + ": Permission denied\n"),
              std::string::npos)
        << *out;
}

TEST(Walk, NamesAreRawBytes) {
    TempTree t;
    const std::string bad = "bad\xff\xfe";    // not UTF-8: one character per byte
    const std::string good = "caf\xc3\xa9";   // é: one character for two bytes
    const std::string broken = "line\nbreak"; // a line feed is just a character
    t.dir(bad);
    t.file(bad + "/inner");
    t.file(good);
    t.file(broken);

    const Recorder r = walk_all({t.root()});
    // The extra 1 is the separator after the root. Using size() counts bytes, so this relies on
    // the root path having one byte per character.
    const std::uint64_t base = t.root().size() + 1;
    // Returns 0 for a path that was not reported, which matches no expected length, so a missing
    // hit fails the check.
    auto length_of = [&](const std::string& path) {
        for (std::size_t i = 0; i < r.hits.size(); ++i)
            if (r.hits[i] == path)
                return r.lengths[i];
        return std::uint64_t{0};
    };
    // "bad" plus two stray bytes gives 5, and "/inner" adds 6. The next name has 5 bytes but 4
    // characters, and "line", the line feed and "break" make 10.
    EXPECT_EQ(length_of(t.path(bad)), base + 5);
    EXPECT_EQ(length_of(t.path(bad + "/inner")), base + 5 + 6);
    EXPECT_EQ(length_of(t.path(good)), base + 4);
    EXPECT_EQ(length_of(t.path(broken)), base + 10);
}

TEST(Walk, SpecialFilesAreTestedWithoutBeingOpened) {
    TempTree t;
    t.fifo("pipe"); // opening it for reading would block the walk
    const Recorder r = walk_all({t.root()});
    EXPECT_EQ(r.hits, std::vector<std::string>{t.path("pipe")});
}

TEST(Walk, StopEndsTheWalkAtTheNextEntry) {
    TempTree t;
    for (int i = 0; i < 50; ++i)
        t.file(std::string("f").append(std::to_string(i)));
    std::atomic<bool> stop{false};
    Recorder r;
    r.stop_after_first = &stop;
    Walker walker(0, r, &stop);
    // The first hit raises the flag and the walk returns false before the second entry is counted,
    // so both counters stay at 1 out of 50 files.
    EXPECT_FALSE(walker.walk(t.root()));
    EXPECT_EQ(r.hits.size(), 1u);
    EXPECT_EQ(walker.entries_checked(), 1u);
}

// A chain far deeper than PATH_MAX allows, made and removed with one descriptor at a time.
class DeepChain {
  public:
    DeepChain(const std::string& root, int depth) : root_(root), depth_(depth) {
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = 0; i < depth; ++i) {
            ::mkdirat(fd, "d", 0755);
            // Each level is made and opened relative to the one above, so no long path is ever
            // passed to the system. The new descriptor is opened before the old one is closed.
            const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
        }
        ::close(fd);
    }
    ~DeepChain() {
        // Lift each level up to the top and remove the emptied one above it.
        const std::string top = root_ + "/d";
        const std::string lifted = root_ + "/lifted";
        // With depth 3 (d/d/d), the first pass moves d/d out to lifted, removes the emptied d and
        // renames lifted to d, leaving d/d. The second pass leaves a single d, which the last
        // rmdir removes. Paths stay short throughout.
        for (int i = 1; i < depth_; ++i) {
            if (::rename((top + "/d").c_str(), lifted.c_str()) != 0)
                break;
            ::rmdir(top.c_str());
            ::rename(lifted.c_str(), top.c_str());
        }
        ::rmdir(top.c_str());
    }

  private:
    std::string root_;
    int depth_;
};

TEST(Walk, DeepTreeIsWalkedWithoutRecursion) {
    TempTree t;
    constexpr int kDepth = 20000;
    // Declared after the tree, so it is destroyed first and the chain is gone before the TempTree
    // goes.
    DeepChain chain(t.root(), kDepth);
    // Keeps only counts: the paths grow by two characters per level, so storing all 20000 would
    // take about 400 MB.
    struct Counter final : WalkVisitor {
        std::uint64_t hits = 0, last_length = 0, failures = 0;
        void hit(NativeView, std::uint64_t length) override {
            ++hits;
            last_length = length;
        }
        void unreadable(NativeView, const SysError&) override { ++failures; }
    } counter;
    Walker walker(0, counter);
    EXPECT_TRUE(walker.walk(t.root()));
    EXPECT_EQ(counter.hits, static_cast<std::uint64_t>(kDepth));
    EXPECT_EQ(counter.failures, 0u);
    // Each level adds "/d", two characters, and the deepest folder is reported last, so its length
    // is the root plus 40000.
    EXPECT_EQ(counter.last_length, t.root().size() + 2u * kDepth);
}

TEST(Walk, SiblingsBelowTheOpenWindowAreReachedAfterReopening) {
    TempTree t;
    // Every level has a leaf folder "b" besides the chain "a", so the walk must come back
    // to ancestors whose descriptors it closed on the way down.
    std::string rel;
    // More than twice the window, so the descent goes well past the number of levels the walker
    // keeps open.
    const int depth = static_cast<int>(Walker::kOpenWindow) * 2 + 5;
    for (int i = 0; i < depth; ++i) {
        rel += i ? "/a" : "a";
        // rel grows as "a", "a/a", "a/a/a", and each of these folders gets its own b holding one
        // file.
        t.dir(rel + "/b");
        t.file(rel + "/b/f");
    }
    std::vector<std::string> expected;
    reference_walk(t.root(), expected);
    const Recorder r = walk_all({t.root()});
    // Checking the count separately tells missing or extra entries apart from a wrong order.
    EXPECT_EQ(r.hits.size(), expected.size());
    EXPECT_EQ(r.hits, expected);
    EXPECT_TRUE(r.failed.empty());
}

} // namespace
} // namespace kestovar
