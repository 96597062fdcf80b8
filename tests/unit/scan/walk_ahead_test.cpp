// The walk with folders listed ahead by several threads gives exactly what the one-thread
// walk gives, in the same order, and stops whole.
#include "fixture_tree.h"
#include "walk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kestovar {
namespace {

using testing::TempTree;

// Everything a walk tells, in order, as text.
struct Transcript final : WalkVisitor {
    std::string text;
    std::size_t hits = 0;
    std::size_t stop_at = 0;
    std::atomic<bool>* stop = nullptr;
    void hit(NativeView path, std::uint64_t length, EntryKind) override {
        text.append("hit ").append(path).append(" ").append(std::to_string(length)).append("\n");
        if (stop && ++hits == stop_at)
            stop->store(true);
    }
    void unreadable(NativeView path, const SysError& error) override {
        text.append("unreadable ").append(path).append(": ").append(error.reason).append("\n");
    }
};

std::string transcript(const std::vector<std::string>& tops, unsigned threads,
                       std::uint64_t threshold = 0) {
    Transcript t;
    Walker walker(threshold, t);
    walker.set_threads(threads);
    walker.set_ahead_floor({}); // listers at work even on fast listings
    for (const auto& top : tops)
        walker.walk(top);
    return t.text;
}

// A tree of `count` entries of every kind, shaped by `seed`: folders within folders, files,
// links to folders and to files, dangling links, empty folders and folders no one may read.
std::vector<std::string> random_tree(const TempTree& t, unsigned seed, int count) {
    std::mt19937 rng(seed);
    std::vector<std::string> dirs{""}, files, closed;
    auto pick = [&](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
    };
    auto join = [](const std::string& dir, const std::string& name) {
        return dir.empty() ? name : dir + "/" + name;
    };
    const char* words[] = {"alpha", "b", "report 2024", "caf\xc3\xa9", "x\xff", "Data", "a.b"};
    for (int i = 0; i < count; ++i) {
        // Deeper folders more often, so that the trees have depth as well as breadth.
        const std::string& parent = rng() % 2 ? dirs.back() : pick(dirs);
        const std::string name = join(parent, std::string(words[rng() % 7]) + std::to_string(i));
        const unsigned kind = rng() % 100;
        if (kind < 40) {
            t.dir(name);
            dirs.push_back(name);
        } else if (kind < 80 || files.empty()) {
            t.file(name);
            files.push_back(name);
        } else if (kind < 86) {
            t.link(t.path(pick(dirs)), name);
        } else if (kind < 91) {
            t.link(t.path(pick(files)), name);
        } else if (kind < 95) {
            t.link(t.path("nothing here"), name);
        } else {
            t.dir(name);
            closed.push_back(name);
        }
    }
    return closed;
}

TEST(WalkAhead, RandomTreesComeOutInTheOneThreadOrder) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        TempTree t;
        for (const std::string& c : random_tree(t, seed, 150 + 20 * static_cast<int>(seed)))
            t.chmod(c, 0000);
        const std::optional<std::string> out = testing::run_unprivileged([&] {
            const std::vector<std::string> tops{t.root(), t.root() + "/", t.path("missing")};
            const std::string one = transcript(tops, 1);
            for (const unsigned threads : {2u, 3u, 8u}) {
                const std::string many = transcript(tops, threads);
                if (many != one)
                    return std::to_string(threads) + " threads gave:\n" + many + "one gave:\n" +
                           one;
            }
            return std::string(one.find("unreadable") == std::string::npos ? "nothing unreadable"
                                                                           : "same");
        });
        ASSERT_TRUE(out.has_value()) << "could not run the walk as an unprivileged user";
        EXPECT_EQ(*out, "same");
    }
}

TEST(WalkAhead, WideAndDeepTreesAndThresholdsComeOutInTheOneThreadOrder) {
    TempTree t;
    for (int i = 0; i < 400; ++i) {
        const std::string d = "wide/d" + std::to_string(i);
        t.dir(d + "/inner");
        for (int f = 0; f < 5; ++f)
            t.file(d + "/f" + std::to_string(f));
        t.file(d + "/inner/deep file");
    }
    std::string deep = "deep";
    for (int i = 0; i < 150; ++i)
        deep += "/level" + std::to_string(i);
    t.dir(deep);
    t.file(deep + "/last");
    for (const std::uint64_t threshold : {std::uint64_t{0}, std::uint64_t{t.root().size() + 30}})
        EXPECT_EQ(transcript({t.root()}, 8, threshold), transcript({t.root()}, 1, threshold));
}

// The folder the walk opens next is its own: a lister that took it would start no sooner, and
// the walk would wait for the handover. A chain is then walked by the walking thread alone; a
// comb (a chain with a leaf folder at each level) is shared, and comes out the same.
TEST(WalkAhead, TheFolderTheWalkOpensNextIsNeverHandedOver) {
    TempTree t;
    std::string chain = "chain", comb = "comb";
    for (int i = 0; i < 300; ++i) {
        chain += "/c" + std::to_string(i);
        t.dir(chain);
        t.file(chain + "/f");
        t.dir(comb + "/leaf");
        t.file(comb + "/leaf/f");
        comb += "/n";
    }
    t.dir(comb);
    const std::string one_chain = transcript({t.path("chain")}, 1);
    const std::string one_comb = transcript({t.path("comb")}, 1);
    // A walk stalled on a busy machine counts as a slow listing and hands over as before, so
    // the test asks for one walk of the chain alone in many; with the listers taking that
    // folder, none is ever alone.
    int alone = 0;
    for (int round = 0; round < 40 && alone == 0; ++round) {
        Transcript v;
        Walker walker(0, v);
        walker.set_threads(8);
        walker.set_ahead_floor({});
        walker.walk(t.path("chain"));
        EXPECT_EQ(v.text, one_chain);
        alone += walker.folders_listed_ahead() == 0;
        v.text.clear();
        walker.walk(t.path("comb"));
        EXPECT_EQ(v.text, one_comb);
    }
    EXPECT_GE(alone, 1);
}

TEST(WalkAhead, ListersWaitRatherThanHoldMoreThanTheLookaheadLimit) {
    TempTree t;
    const std::string name(40, 'n');
    for (int g = 0; g < 10; ++g)
        for (int i = 0; i < 30; ++i) {
            const std::string d = "g" + std::to_string(g) + "/d" + std::to_string(i);
            t.dir(d + "/sub");
            for (int f = 0; f < 20; ++f)
                t.file(d + "/sub/" + name + std::to_string(f));
        }
    // A walk slower than its listers, so that they would run far ahead if nothing held them.
    struct Slow final : WalkVisitor {
        std::string text;
        bool slow = true;
        void hit(NativeView path, std::uint64_t, EntryKind) override {
            text.append(path).append("\n");
            if (slow)
                std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        void unreadable(NativeView path, const SysError&) override {
            text.append("unreadable ").append(path).append("\n");
        }
    };
    auto walk = [&](std::size_t limit) {
        Slow v;
        Walker walker(0, v);
        walker.set_threads(8);
        walker.set_ahead_floor({}); // listers at work even on fast listings
        if (limit)
            walker.set_lookahead_limit(limit);
        walker.walk(t.root());
        Slow one;
        one.slow = false;
        Walker single(0, one);
        single.set_threads(1);
        single.walk(t.root());
        EXPECT_EQ(v.text, one.text);
        return walker.peak_lookahead_bytes();
    };
    // Each lister may finish the one listing it took when the limit was reached; no listing
    // here holds more than 30 folders or 20 names.
    constexpr std::size_t kLimit = 16 * 1024, kLargestListing = 4 * 1024;
    const std::size_t bounded = walk(kLimit);
    EXPECT_GT(bounded, 0u);
    EXPECT_LE(bounded, kLimit + 9 * kLargestListing);
    EXPECT_GT(walk(0), kLimit + 9 * kLargestListing) << "the listers never got far ahead";
}

int threads_in_process() {
    return testing::entries_in("/proc/self/task");
}

TEST(WalkAhead, StopEndsEveryThreadAndNothingComesAfterIt) {
    TempTree t;
    for (int i = 0; i < 300; ++i) {
        t.dir("d" + std::to_string(i) + "/sub");
        for (int f = 0; f < 10; ++f)
            t.file("d" + std::to_string(i) + "/sub/f" + std::to_string(f));
    }
    const int before = threads_in_process();
    std::atomic<bool> stop{false};
    Transcript v;
    v.stop = &stop;
    v.stop_at = 500;
    Walker walker(0, v, &stop);
    walker.set_threads(8);
    walker.set_ahead_floor({}); // listers at work even on fast listings
    EXPECT_FALSE(walker.walk(t.root()));
    EXPECT_EQ(v.hits, 500u); // no hit after the one that stopped it
    EXPECT_EQ(walker.hits(), 500u);
    EXPECT_EQ(walker.entries_checked(), 500u);
    EXPECT_EQ(threads_in_process(), before);
    // The one-thread walk stopped at the same entry gives the same.
    std::atomic<bool> stop_one{false};
    Transcript one;
    one.stop = &stop_one;
    one.stop_at = 500;
    Walker single(0, one, &stop_one);
    single.set_threads(1);
    EXPECT_FALSE(single.walk(t.root()));
    EXPECT_EQ(v.text, one.text);
}

// A stop that cuts a listing short is no failure to read the folder: nothing is reported,
// whether the top or a folder below it was being listed.
TEST(WalkAhead, AListingCutShortByAStopIsNotReported) {
    TempTree t;
    for (int i = 0; i < 3000; ++i)
        t.file("f" + std::to_string(i)); // more than one look at the stop flag while listing
    t.dir("sub");
    for (int i = 0; i < 3000; ++i)
        t.file("sub/f" + std::to_string(i));
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        std::atomic<bool> stop{true};
        Transcript v;
        Walker walker(0, v, &stop);
        walker.set_threads(threads);
        walker.set_ahead_floor({}); // listers at work even on fast listings
        EXPECT_FALSE(walker.walk(t.root()));
        EXPECT_FALSE(walker.walk(t.path("sub")));
        EXPECT_EQ(v.text, "");
    }
}

// Once the walking thread has waited out a shortage of descriptors, the listers list again:
// the walk does not go on with the calling thread alone. The walk runs in a child process,
// which takes every descriptor it may have while the top's entries are tested (before any
// lister starts) and gives them all back when the first folder is reported for want of one.
TEST(WalkAhead, ListersWorkAgainAfterTheWalkingThreadRanShortOfDescriptors) {
    TempTree t;
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 200; ++i)
            t.dir("w" + std::to_string(w) + "/d" + std::to_string(i) + "/e");
    struct Hog final : WalkVisitor {
        std::vector<int> held;
        std::vector<std::string> failed;
        void hit(NativeView, std::uint64_t, EntryKind) override {
            if (held.empty() && failed.empty())
                for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
                    held.push_back(fd);
        }
        void unreadable(NativeView path, const SysError&) override {
            failed.emplace_back(path);
            for (const int fd : held)
                ::close(fd);
            held.clear();
        }
    };
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit lim{1024, 1024}; // enough for several threads
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
            ::_exit(10);
        Hog v;
        Walker walker(0, v);
        walker.set_threads(4);
        walker.set_ahead_floor({}); // listers at work even on fast listings
        walker.walk(t.root());
        if (v.failed.size() != 1)
            ::_exit(11); // the shortage was not met, or met more than once
        ::_exit(walker.folders_listed_ahead() > 0 ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: not one folder reported, 12: no lister listed";
}

// A folder removed after its parent was listed and before the walk enters it: the listers
// either listed it before it went, or it is reported as the one-thread walk reports it.
TEST(WalkAhead, AFolderThatVanishesIsEitherListedBeforeOrReported) {
    for (int round = 0; round < 20; ++round) {
        TempTree t;
        t.dir("a/gone/inside");
        t.file("a/gone/file");
        t.dir("a/stays");
        t.file("a/stays/x");
        struct Remover final : WalkVisitor {
            std::string trigger, gone, text;
            void hit(NativeView path, std::uint64_t, EntryKind) override {
                text.append("hit ").append(path).append("\n");
                if (path == trigger) {
                    EXPECT_EQ(std::system(("rm -rf '" + gone + "'").c_str()), 0);
                }
            }
            void unreadable(NativeView path, const SysError& error) override {
                text.append("unreadable ").append(path).append(": ").append(error.reason);
                text.append("\n");
            }
        } v;
        v.trigger = t.path("a/gone"); // tested among the entries of a, once a is listed
        v.gone = t.path("a/gone");
        Walker walker(0, v);
        walker.set_threads(4);
        walker.set_ahead_floor({}); // listers at work even on fast listings
        walker.walk(t.root());
        const std::string reported =
            "unreadable " + t.path("a/gone") + ": No such file or directory\n";
        const bool listed_before = v.text.find(t.path("a/gone/file")) != std::string::npos;
        SCOPED_TRACE(v.text);
        if (listed_before) {
            EXPECT_EQ(v.text.find("unreadable"), std::string::npos);
        } else {
            EXPECT_NE(v.text.find(reported), std::string::npos);
            EXPECT_EQ(v.text.find("inside"), std::string::npos);
        }
        EXPECT_NE(v.text.find(t.path("a/stays/x")), std::string::npos);
    }
}

TEST(WalkAhead, ThreadsFollowTheMachineWithinTheirCap) {
    EXPECT_GE(Walker::machine_threads(), 1u);
    EXPECT_LE(Walker::machine_threads(), Walker::kMaxThreads);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    cpu_set_t old;
    ASSERT_EQ(::sched_getaffinity(0, sizeof old, &old), 0);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned on_one_core = Walker::machine_threads();
    ::sched_setaffinity(0, sizeof old, &old);
    EXPECT_EQ(on_one_core, 1u); // and one thread walks as it always did
}

} // namespace
} // namespace kestovar
