// The walk with listers gives what the one-thread walk gives, within its descriptor budget, on
// trees and file systems that once made it differ: a deep comb, a renamed ancestor, folders
// that report no links, a listing that never returns, and many folder lines.
#include "fixture_tree.h"
#include "fuse_mount.h"
#include "stop_source.h"
#include "walk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestovar {
namespace {

using testing::FuseMount;
using testing::TempTree;
using Clock = std::chrono::steady_clock;

struct Transcript final : WalkVisitor {
    std::string text;
    std::size_t hits = 0, unreadable_count = 0;
    std::function<void(NativeView)> on_hit;
    void hit(NativeView path, std::uint64_t length, EntryKind) override {
        ++hits;
        text.append(path).append(" ").append(std::to_string(length)).append("\n");
        if (on_hit)
            on_hit(path);
    }
    void unreadable(NativeView path, const SysError& error) override {
        ++unreadable_count;
        text.append("unreadable ").append(path).append(": ").append(error.reason).append("\n");
    }
};

// Walks `tops` with `threads`; with several, the listers take folders however fast they list.
std::string transcript(const std::vector<std::string>& tops, unsigned threads,
                       Transcript* out = nullptr) {
    Transcript t;
    Walker walker(0, t);
    walker.set_threads(threads);
    walker.set_ahead_floor({});
    for (const auto& top : tops)
        walker.walk(top);
    if (out)
        *out = t;
    return t.text;
}

int open_descriptors() {
    return testing::entries_in("/proc/self/fd") - 1; // less the one reading it
}

int threads_in_process() {
    return testing::entries_in("/proc/self/task");
}

// Level k holds "n" (level k + 1) and "s", a folder with one file: as deep as `depth`.
void make_comb(const std::string& root, int depth) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int k = 0; k < depth; ++k) {
        ASSERT_EQ(::mkdirat(fd, "s", 0755), 0);
        ASSERT_EQ(::mkdirat(fd, "n", 0755), 0);
        const int s = ::openat(fd, "s", O_RDONLY | O_DIRECTORY);
        ::close(::openat(s, "f", O_CREAT | O_WRONLY, 0644));
        ::close(s);
        const int next = ::openat(fd, "n", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    ::close(fd);
}

// A comb 10,000 deep under a limit of 1,024 descriptors, while another thread of the process
// opens a file every half millisecond: the walk keeps to its budget at 2 and 4 threads, the
// other thread never runs short, and the result is the one-thread walk's.
TEST(WalkFaults, DeepCombKeepsToTheDescriptorBudgetBesideAnotherThreadOpeningFiles) {
    TempTree t;
    constexpr int kDepth = 10000;
    t.dir("comb");
    make_comb(t.path("comb"), kDepth);
    const std::string one = transcript({t.path("comb")}, 1);
    ASSERT_EQ(std::count(one.begin(), one.end(), '\n'), 3 * kDepth);
    for (const unsigned threads : {2u, 4u}) {
        SCOPED_TRACE(threads);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const rlimit lim{1024, 1024};
            if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
                ::_exit(10);
            std::atomic<bool> done{false};
            std::atomic<int> failed{0}, opens{0};
            std::thread other([&] {
                while (!done) {
                    const int fd = ::open("/dev/null", O_RDONLY);
                    if (fd < 0)
                        ++failed;
                    else
                        ::close(fd);
                    ++opens;
                    ::usleep(500);
                }
            });
            const int before = open_descriptors();
            int peak = 0;
            Transcript v;
            v.on_hit = [&](NativeView) {
                if (v.hits % 64 == 0)
                    peak = std::max(peak, open_descriptors() - before);
            };
            {
                Walker walker(0, v);
                walker.set_threads(threads);
                walker.set_ahead_floor({});
                walker.walk(t.path("comb"));
                if (walker.folders_listed_ahead() == 0)
                    ::_exit(11);
            }
            done = true;
            other.join();
            if (v.text != one)
                ::_exit(12);
            if (failed > 0 || opens == 0)
                ::_exit(13);
            // The other thread's one, and the one that counts.
            const std::size_t budget = Walker::ahead_budget(1024 - static_cast<unsigned>(before));
            if (peak > static_cast<int>(budget + Walker::kOpenWindow + 2 + 2))
                ::_exit(14);
            if (open_descriptors() != before)
                ::_exit(15);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "11: no lister listed, 12: not the one-thread result, 13: the other thread ran "
               "short, 14: over the budget, 15: descriptors left open";
    }
}

// An ancestor renamed while the walk is below it: the one-thread walk goes on under the old
// names (it climbs "..", which no rename changes), and so do eight threads.
TEST(WalkFaults, ARenamedAncestorGivesTheSameAnswerAtOneAndEightThreads) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::string> answers;
        for (const unsigned threads : {1u, 8u}) {
            TempTree t;
            for (int i = 0; i < 40; ++i)
                for (int j = 0; j < 5; ++j) {
                    const std::string d =
                        "top/mid/d" + std::to_string(i) + "/e" + std::to_string(j);
                    t.dir(d + "/deeper/still");
                    t.file(d + "/f");
                    t.file(d + "/deeper/still/g");
                }
            // Far below the top, so that the walking thread's window has let go of it.
            std::string deep = "top/a";
            for (int k = 0; k < 40; ++k)
                deep += "/l" + std::to_string(k);
            t.dir(deep);
            t.file(deep + "/trigger");
            bool renamed = false;
            Transcript v;
            const std::string trigger = t.path(deep + "/trigger");
            v.on_hit = [&](NativeView path) {
                if (!renamed && path == trigger) {
                    renamed = true;
                    EXPECT_EQ(::rename(t.path("top").c_str(), t.path("renamed").c_str()), 0);
                }
            };
            Walker walker(0, v);
            walker.set_threads(threads);
            walker.set_ahead_floor({});
            walker.set_lookahead_limit(8 << 10); // much of the tree is still unlisted then
            walker.walk(t.root());
            ASSERT_TRUE(renamed);
            EXPECT_EQ(v.unreadable_count, 0u) << v.text;
            // The same text whatever the temporary folder was called.
            std::string text = v.text;
            for (std::size_t at; (at = text.find(t.root())) != std::string::npos;)
                text.replace(at, t.root().size(), "ROOT");
            answers.push_back(text);
        }
        EXPECT_EQ(answers[0], answers[1]);
    }
}

// Many folder lines, each with subfolders: the listers start once for all of them, and the
// answer is the one-thread walk's. Two subfolders each, since the one the walk opens next is
// its own: a lone one is never handed over.
TEST(WalkFaults, ManyFolderLinesShareOneSetOfListers) {
    TempTree t;
    std::vector<std::string> tops;
    for (int i = 0; i < 2000; ++i) {
        const std::string d = "home" + std::to_string(i);
        for (const char* sub : {"/sub", "/old"}) {
            t.dir(d + sub + "/inner");
            t.file(d + sub + "/inner/f");
        }
        tops.push_back(t.path(d));
    }
    const int before = threads_in_process();
    int most = 0;
    Transcript v;
    {
        Walker walker(0, v);
        walker.set_threads(8);
        walker.set_ahead_floor({});
        for (const auto& top : tops) {
            walker.walk(top);
            most = std::max(most, threads_in_process());
        }
        EXPECT_GT(walker.folders_listed_ahead(), 0u);
    }
    EXPECT_LE(most, before + 8);
    EXPECT_EQ(threads_in_process(), before);
    EXPECT_EQ(v.text, transcript(tops, 1));
}

// A tree of folders within folders, with files, about `count` entries.
void make_tree(const TempTree& t, const std::string& under, int count) {
    std::vector<std::string> dirs{under};
    for (int i = 0; i < count; ++i) {
        const std::string& parent = dirs[(static_cast<std::size_t>(i) * 7919) % dirs.size()];
        const std::string name = parent + "/e" + std::to_string(i);
        if (i % 3 == 0) {
            t.dir(name);
            dirs.push_back(name);
        } else {
            t.file(name);
        }
    }
}

// Some FUSE and user-space NFS servers report st_nlink 0 for folders: nothing is lost for it,
// at one thread or at eight.
TEST(WalkFaults, FoldersReportingNoLinksAreWalkedWhole) {
    TempTree t;
    make_tree(t, "tree", 3000);
    FuseMount fs(t.path("tree"), {"LATENCYFS_NLINK_ZERO=1", "LATENCYFS_DELAY_US=0"});
    ASSERT_TRUE(fs.mounted()) << "could not mount the test file system (FUSE)";
    struct stat st;
    ASSERT_EQ(::stat(fs.path().c_str(), &st), 0);
    ASSERT_EQ(st.st_nlink, 0u) << "the file system does not report folders with no links";
    Transcript one;
    transcript({fs.path()}, 1, &one);
    EXPECT_EQ(one.hits, 3000u);
    EXPECT_EQ(one.unreadable_count, 0u);
    Transcript many;
    EXPECT_EQ(transcript({fs.path()}, 8, &many), one.text);
}

// A listing that never returns (a share whose server is gone): a stop requested from another
// thread ends the walk within a second, whichever thread is stuck in it, and the walker lets go
// of its threads without waiting for a stuck one. When the walking thread itself is in the
// call (one thread, or two, where it lists while it waits), a signal comes with the stop, as
// the command line's watcher sends one: it cuts the call short, and the walk must see the stop
// rather than make the call again. With several listers no signal is needed: the stop wakes a
// walk that waits for the stuck one.
struct HungCase {
    unsigned threads;
    bool signal;
};
class HungListing : public ::testing::TestWithParam<HungCase> {};

TEST_P(HungListing, AStopFromAnotherThreadEndsTheWalkWithinASecond) {
    const HungCase c = GetParam();
    struct sigaction sa {};
    sa.sa_handler = [](int) {}; // only to cut a system call short
    sigemptyset(&sa.sa_mask);
    struct sigaction was {};
    ASSERT_EQ(::sigaction(SIGUSR2, &sa, &was), 0);
    TempTree t;
    t.dir("tree/a");
    for (int i = 0; i < 5000; ++i) // the walk lists these while a lister takes "stuck"
        t.file("tree/a/f" + std::to_string(i));
    t.dir("tree/stuck/inside");
    t.dir("tree/z");
    t.file("tree/z/f");
    FuseMount fs(t.path("tree"), {"LATENCYFS_HANG=stuck", "LATENCYFS_DELAY_US=0"});
    ASSERT_TRUE(fs.mounted()) << "could not mount the test file system (FUSE)";
    // Shared with the walking thread, which is left behind if it never returns.
    struct Walk {
        StopSource stop;
        std::atomic<bool> started{false}, returned{false};
        pthread_t thread{};
        Transcript v;
        std::unique_ptr<Walker> walker;
        bool result = true;
    };
    auto w = std::make_shared<Walk>();
    w->walker = std::make_unique<Walker>(0, w->v, w->stop);
    w->walker->set_threads(c.threads);
    w->walker->set_ahead_floor({});
    const std::string top = fs.path();
    std::thread([w, top] {
        w->thread = ::pthread_self();
        w->started = true;
        w->result = w->walker->walk(top);
        w->returned = true;
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(w->started);
    EXPECT_FALSE(w->returned) << "the walk did not come to the hung listing";
    const auto asked = Clock::now();
    std::thread([w] { w->stop.request_stop(); }).join();
    if (c.signal)
        ::pthread_kill(w->thread, SIGUSR2);
    while (!w->returned && Clock::now() - asked < std::chrono::seconds(3))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::sigaction(SIGUSR2, &was, nullptr);
    ASSERT_TRUE(w->returned) << "the walk did not end after the stop";
    w->walker.reset(); // a stuck lister is left behind
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));
    EXPECT_FALSE(w->result);
    EXPECT_NE(w->v.text.find(top + "/stuck "), std::string::npos) << w->v.text;
    EXPECT_EQ(w->v.unreadable_count, 0u) << w->v.text;
}

INSTANTIATE_TEST_SUITE_P(Threads, HungListing,
                         ::testing::Values(HungCase{1, true}, HungCase{2, true},
                                           HungCase{4, false}),
                         [](const auto& info) {
                             return std::to_string(info.param.threads) + "threads" +
                                    (info.param.signal ? "AndASignal" : "");
                         });

} // namespace
} // namespace kestovar
