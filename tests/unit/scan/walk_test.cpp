#include "fixture_tree.h"
#include "walk.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace kestovar {
namespace {

using testing::TempTree;

struct Recorder final : WalkVisitor {
    std::vector<std::string> hits;
    std::vector<std::uint64_t> lengths;
    std::vector<std::string> failed;
    std::vector<std::string> reasons;
    std::atomic<bool>* stop_after_first = nullptr;

    void hit(NativeView path, std::uint64_t length, EntryKind) override {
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
    Walker walker(threshold, r);
    for (const auto& top : tops)
        walker.walk(top);
    return r;
}

// An independent oracle: recursive, by full path, with stat calls for every entry.
void reference_walk(const std::string& root, std::vector<std::string>& out) {
    DIR* d = ::opendir(root.c_str());
    if (!d)
        return;
    std::vector<std::string> dirs, others, enter;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string full = root + (root.back() == '/' ? "" : "/") + name;
        struct stat st, lst;
        const bool is_dir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        const bool is_link = ::lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
        (is_dir ? dirs : others).push_back(full);
        if (is_dir && !is_link)
            enter.push_back(full);
    }
    ::closedir(d);
    out.insert(out.end(), dirs.begin(), dirs.end());
    out.insert(out.end(), others.begin(), others.end());
    for (const auto& sub : enter)
        reference_walk(sub, out);
}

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

    EXPECT_TRUE(walk_all({t.root()}, len).hits.empty());
    const Recorder r = walk_all({t.root()}, len - 1);
    ASSERT_EQ(r.hits, std::vector<std::string>{full});
    EXPECT_EQ(r.lengths, std::vector<std::uint64_t>{len});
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
    ASSERT_EQ(::chdir(old_cwd), 0);
    EXPECT_EQ(relative.hits, (std::vector<std::string>{"d/sub", "d/sub/x"}));
    EXPECT_EQ(relative.lengths, (std::vector<std::uint64_t>{5, 7}));
}

TEST(Walk, FolderLinesThatNameNoDirectoryAreReportedAndYieldNothing) {
    TempTree t;
    t.file("plain");
    t.dir("d");
    t.file("d/x");
    const std::string with_nul = t.path("d") + std::string("\0/elsewhere", 11);

    Recorder r;
    Walker walker(0, r);
    walker.walk(t.path("plain"));
    walker.walk(t.path("missing"));
    walker.walk(with_nul); // must not be taken as the folder before the NUL
    walker.walk("", false);
    EXPECT_TRUE(r.hits.empty());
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
    t.chmod("closed", 0000);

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
    const std::uint64_t base = t.root().size() + 1;
    auto length_of = [&](const std::string& path) {
        for (std::size_t i = 0; i < r.hits.size(); ++i)
            if (r.hits[i] == path)
                return r.lengths[i];
        return std::uint64_t{0};
    };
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
    DeepChain chain(t.root(), kDepth);
    struct Counter final : WalkVisitor {
        std::uint64_t hits = 0, last_length = 0, failures = 0;
        void hit(NativeView, std::uint64_t length, EntryKind) override {
            ++hits;
            last_length = length;
        }
        void unreadable(NativeView, const SysError&) override { ++failures; }
    } counter;
    Walker walker(0, counter);
    EXPECT_TRUE(walker.walk(t.root()));
    EXPECT_EQ(counter.hits, static_cast<std::uint64_t>(kDepth));
    EXPECT_EQ(counter.failures, 0u);
    EXPECT_EQ(counter.last_length, t.root().size() + 2u * kDepth);
}

// A walk with listers stopped deep in a chain frees what it holds, a folder per level, without
// a stack frame per level: it runs on a thread with a small stack, in a child process so that
// an overflow shows as a failure.
TEST(Walk, StopDeepInAChainFreesTheTreeWithoutRecursion) {
    TempTree t;
    constexpr int kDepth = 20000;
    DeepChain chain(t.root(), kDepth);
    const pid_t pid = ::fork();
    if (pid == 0) {
        struct Run {
            std::string root;
            bool walked = true;
            std::uint64_t hits = 0;
        } run{t.root()};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 256 << 10);
        pthread_t thread;
        auto body = [](void* arg) -> void* {
            Run& r = *static_cast<Run*>(arg);
            std::atomic<bool> stop{false};
            struct Stopper final : WalkVisitor {
                std::atomic<bool>* stop = nullptr;
                std::uint64_t hits = 0;
                void hit(NativeView, std::uint64_t, EntryKind) override {
                    if (++hits == kDepth - 10)
                        stop->store(true);
                }
                void unreadable(NativeView, const SysError&) override {}
            } v;
            v.stop = &stop;
            Walker walker(0, v, &stop);
            walker.set_threads(4);
            walker.set_ahead_floor({}); // listers at work even on fast listings
            r.walked = walker.walk(r.root);
            r.hits = v.hits;
            return nullptr;
        };
        if (pthread_create(&thread, &attr, body, &run) != 0)
            ::_exit(10);
        pthread_join(thread, nullptr);
        ::_exit(!run.walked && run.hits == kDepth - 10 ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Walk, SiblingsBelowTheOpenWindowAreReachedAfterReopening) {
    TempTree t;
    // Every level has a leaf folder "b" besides the chain "a", so the walk must come back
    // to ancestors whose descriptors it closed on the way down.
    std::string rel;
    const int depth = static_cast<int>(Walker::kOpenWindow) * 2 + 5;
    for (int i = 0; i < depth; ++i) {
        rel += i ? "/a" : "a";
        t.dir(rel + "/b");
        t.file(rel + "/b/f");
    }
    std::vector<std::string> expected;
    reference_walk(t.root(), expected);
    const Recorder r = walk_all({t.root()});
    EXPECT_EQ(r.hits.size(), expected.size());
    EXPECT_EQ(r.hits, expected);
    EXPECT_TRUE(r.failed.empty());
}

// ---- Descriptors: few at any depth and in any shape, whatever the limit --------------------

std::uint64_t fnv1a(NativeView text) {
    std::uint64_t h = 1469598103934665603ull;
    for (const char c : text)
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
}

// The paths `find` gives under root, one hash each, sorted.
std::vector<std::uint64_t> find_hashes(const std::string& root) {
    std::vector<std::uint64_t> out;
    FILE* p = ::popen(("find '" + root + "' -mindepth 1 -print0").c_str(), "r");
    char* line = nullptr;
    std::size_t capacity = 0;
    for (ssize_t n; (n = ::getdelim(&line, &capacity, '\0', p)) > 0;)
        out.push_back(fnv1a(NativeView(line, static_cast<std::size_t>(n - 1))));
    std::free(line);
    EXPECT_EQ(::pclose(p), 0);
    std::sort(out.begin(), out.end());
    return out;
}

int open_descriptors() {
    return std::max(testing::entries_in("/proc/self/fd") - 1, 0); // less the one reading it
}

// Hashes every hit, checks its length, and notes the most descriptors open during the walk.
struct Fingerprint final : WalkVisitor {
    std::vector<std::uint64_t> hashes;
    std::uint64_t bad_lengths = 0;
    std::vector<std::string> failed;
    bool sample_descriptors = false;
    int peak_descriptors = 0;
    void hit(NativeView path, std::uint64_t length, EntryKind) override {
        hashes.push_back(fnv1a(path));
        bad_lengths += length != path.size();
        if (sample_descriptors)
            peak_descriptors = std::max(peak_descriptors, open_descriptors());
    }
    void unreadable(NativeView path, const SysError& error) override {
        failed.push_back(std::string(path.substr(path.size() > 60 ? path.size() - 60 : 0)) + ": " +
                         error.reason);
    }
};

// Walks in a child process whose descriptor limit is lowered; returns what the child found.
struct LimitedWalk {
    std::vector<std::uint64_t> hashes;
    std::uint64_t bad_lengths = 0;
    std::string failures;
    bool ran = false;
};
// `free` > 0 takes all but that many of the limit's descriptors before the walk starts, so
// that a limit high enough for several listing threads still runs out during the walk.
LimitedWalk walk_with_descriptor_limit(const std::string& root, rlim_t limit, unsigned threads = 0,
                                       rlim_t free = 0) {
    LimitedWalk result;
    int fds[2];
    if (::pipe(fds) != 0)
        return result;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only the standard streams and the pipe, as 3, so that `limit` means the same here
        // as under any test runner: limit - 4 descriptors are left for the walk.
        if (::dup2(fds[1], 3) != 3)
            ::_exit(3);
        std::vector<int> others;
        if (DIR* d = ::opendir("/proc/self/fd")) {
            while (const dirent* e = ::readdir(d))
                if (e->d_name[0] != '.' && std::atoi(e->d_name) > 3)
                    others.push_back(std::atoi(e->d_name));
            ::closedir(d);
        }
        for (const int fd : others)
            ::close(fd);
        fds[1] = 3;
        const rlimit lim{limit, limit};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
            ::_exit(3);
        if (free > 0) {
            const int null_fd = ::open("/dev/null", O_RDONLY);
            while (null_fd >= 0 && static_cast<rlim_t>(::dup(null_fd)) < limit - free - 1) {
            }
        }
        Fingerprint f;
        Walker walker(0, f);
        walker.set_threads(threads);
        walker.set_ahead_floor({}); // listers at work even on fast listings
        walker.walk(root);
        std::sort(f.hashes.begin(), f.hashes.end());
        std::string out;
        const std::uint64_t head[2] = {f.hashes.size(), f.bad_lengths};
        out.append(reinterpret_cast<const char*>(head), sizeof head);
        out.append(reinterpret_cast<const char*>(f.hashes.data()), f.hashes.size() * 8);
        for (const auto& line : f.failed)
            out += line + "\n";
        for (std::size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0)
                ::_exit(5);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.size() < 16)
        return result;
    std::uint64_t head[2];
    std::memcpy(head, out.data(), sizeof head);
    if (out.size() < 16 + head[0] * 8)
        return result;
    result.hashes.resize(head[0]);
    std::memcpy(result.hashes.data(), out.data() + 16, head[0] * 8);
    result.bad_lengths = head[1];
    result.failures = out.substr(16 + head[0] * 8);
    result.ran = true;
    return result;
}

// A chain of folders "a" far deeper than PATH_MAX, each level also holding a folder "b" with
// a file in it, so that the walk comes back to every level after going down the chain.
class DeepBranchingTree {
  public:
    DeepBranchingTree(const std::string& root, int depth) : root_(root) {
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = 0; i < depth; ++i) {
            ::mkdirat(fd, "b", 0755);
            const int b = ::openat(fd, "b", O_RDONLY | O_DIRECTORY);
            ::close(::openat(b, "f", O_CREAT | O_WRONLY, 0644));
            ::close(b);
            ::mkdirat(fd, "a", 0755);
            const int next = ::openat(fd, "a", O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
        }
        ::close(fd);
    }
    ~DeepBranchingTree() {
        // rm walks trees of any depth.
        const int rc = std::system(("rm -rf '" + root_ + "/a' '" + root_ + "/b'").c_str());
        (void)rc;
    }

  private:
    std::string root_;
};

TEST(WalkDescriptors, DeepBranchingTreeUnderALowLimitGivesWhatFindGives) {
    TempTree t;
    constexpr int kDepth = 3000;
    DeepBranchingTree tree(t.root(), kDepth);
    const std::vector<std::uint64_t> expected = find_hashes(t.root());
    ASSERT_EQ(expected.size(), 3u * kDepth);

    const LimitedWalk limited = walk_with_descriptor_limit(t.root(), 64);
    ASSERT_TRUE(limited.ran);
    EXPECT_EQ(limited.failures, "");
    EXPECT_EQ(limited.bad_lengths, 0u);
    EXPECT_EQ(limited.hashes, expected);

    // Several listing threads that run out of descriptors on the way give back the folders
    // they hold and go on: still exactly what find gives.
    const LimitedWalk crowded = walk_with_descriptor_limit(t.root(), 512, 8, 4);
    ASSERT_TRUE(crowded.ran);
    EXPECT_EQ(crowded.failures, "");
    EXPECT_EQ(crowded.hashes, expected);

    // Without a lowered limit the walk still holds few open: its window in one thread; the
    // folders kept for their subfolders, the top, and two on the way per lister in several.
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        const int before = open_descriptors();
        Fingerprint f;
        f.sample_descriptors = true;
        Walker walker(0, f);
        walker.set_threads(threads);
        walker.set_ahead_floor({}); // listers at work even on fast listings
        walker.walk(t.root());
        std::sort(f.hashes.begin(), f.hashes.end());
        EXPECT_EQ(f.hashes, expected);
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        const std::uint64_t free = lim.rlim_cur == RLIM_INFINITY
                                       ? UINT64_MAX
                                       : lim.rlim_cur - static_cast<std::uint64_t>(before);
        const std::size_t bound = threads == 1
                                      ? Walker::kOpenWindow + 1
                                      : Walker::ahead_budget(free) + Walker::kOpenWindow + 2;
        EXPECT_LE(f.peak_descriptors - before, static_cast<int>(bound));
        EXPECT_EQ(open_descriptors(), before);
        if (threads == 1) {
            EXPECT_LE(walker.peak_open(), Walker::kOpenWindow + 1);
        }
    }
}

TEST(WalkDescriptors, PlainChainUnderAVeryLowLimitGivesWhatFindGives) {
    TempTree t;
    constexpr int kDepth = 20000;
    DeepChain chain(t.root(), kDepth);
    const std::vector<std::uint64_t> expected = find_hashes(t.root());
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(kDepth));

    const LimitedWalk limited = walk_with_descriptor_limit(t.root(), 16);
    ASSERT_TRUE(limited.ran);
    EXPECT_EQ(limited.failures, "");
    EXPECT_EQ(limited.bad_lengths, 0u);
    EXPECT_EQ(limited.hashes, expected);
}

TEST(WalkDescriptors, TwoFreeDescriptorsAreEnoughAndOneIsReportedNotHidden) {
    TempTree t;
    t.dir("a/b/c");
    t.file("a/b/c/f");
    // One free descriptor holds the top and no more: its folder is reported with the reason.
    const LimitedWalk one = walk_with_descriptor_limit(t.root(), 5);
    ASSERT_TRUE(one.ran);
    EXPECT_EQ(one.hashes.size(), 1u); // a itself, tested among the top's entries
    EXPECT_NE(one.failures.find("/a: Too many open files\n"), std::string::npos) << one.failures;
    // Two are enough to go down any depth, giving back the ancestors' on the way.
    const LimitedWalk two = walk_with_descriptor_limit(t.root(), 6);
    ASSERT_TRUE(two.ran);
    EXPECT_EQ(two.failures, "");
    EXPECT_EQ(two.hashes, find_hashes(t.root()));
}

// The descriptor table's size, as the system reports it (FDSize in /proc/self/status).
long descriptor_table_size() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long size = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "FDSize:", 7) == 0)
            size = std::atol(line + 7);
    std::fclose(f);
    return size;
}

// In the first folder below the top, which the walk lists itself once the top is published,
// holds the walk until a lister has listed a folder: by then one has taken up the growing of
// the table, which a walk that ends first has no need of.
struct TableWatch final : WalkVisitor {
    const Walker* walker = nullptr;
    bool held = false;
    void hit(NativeView path, std::uint64_t, EntryKind) override {
        if (held || path.find("/d0/") == NativeView::npos)
            return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (walker->folders_listed_ahead() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        held = true;
    }
    void unreadable(NativeView, const SysError&) override { ++failed; }
    int failed = 0;
};

// Each time the table grows while threads share it, every thread that opens a descriptor past
// its old end waits for the system: it is grown at once to all the walk may hold, which this
// small tree never needs, and the walk returns with that done and nothing left open.
TEST(WalkDescriptors, TheTableIsGrownAtOnceToAllTheWalkMayHoldAndNothingIsLeftOpen) {
    TempTree t;
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 20; ++j)
            t.dir("d" + std::to_string(i) + "/e" + std::to_string(j));
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A fresh table of the smallest size: only the standard streams open.
        for (int fd = 3; fd < 1024; ++fd)
            ::close(fd);
        constexpr rlim_t kLimit = 4096;
        const rlimit lim{kLimit, kLimit};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0 || descriptor_table_size() > 256)
            ::_exit(2);
        SysError error;
        const Directory top = Directory::open_top(t.root(), error);
        const long small = descriptor_table_size();
        // Past the limit nothing happens and nothing is left open.
        top.reserve_descriptors(kLimit + 1);
        if (descriptor_table_size() != small || open_descriptors() != 4)
            ::_exit(3);
        const std::uint64_t free = kLimit - 3;
        TableWatch w;
        Walker walker(0, w);
        w.walker = &walker;
        walker.set_threads(4);
        walker.set_ahead_floor({}); // listers at work even on fast listings
        walker.walk(t.root());
        const long want = static_cast<long>(3 + Walker::ahead_budget(free) + Walker::kOpenWindow);
        const long grown = descriptor_table_size();
        if (!w.held || walker.folders_listed_ahead() == 0 || grown < want) {
            std::fprintf(stderr, "table %ld after the walk, want %ld\n", grown, want);
            ::_exit(4);
        }
        if (w.failed != 0)
            ::_exit(5);
        ::_exit(open_descriptors() == 4 ? 0 : 6); // the top's copy and the walk's all closed
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Levels 0..kDepth of folders "a"; some levels also hold two more folders with a file each.
// During the walk, at the deepest file, one level is removed and a link put in its place:
// every folder still to visit from there down is out of reach. The cut lies either far above
// the open descriptors (got back by name, which the link stops) or among them (the open
// parent is found removed).
// With several threads the lookahead is held to nothing, so that the walking thread lists each
// folder itself, in order, through the threads' way of opening folders (held ancestors and
// names from the top), and the cut comes at the same point.
class WalkCutOff : public ::testing::TestWithParam<std::tuple<int, unsigned>> {};

TEST_P(WalkCutOff, FoldersCutOffByARemovedAncestorAreNamedOnce) {
    constexpr int kDepth = 100;
    const int kGone = std::get<0>(GetParam());
    const unsigned threads = std::get<1>(GetParam());
    static_assert(kDepth - 30 > static_cast<int>(Walker::kOpenWindow));
    auto has_siblings = [](int k) { return k <= 30 || (k >= 75 && k <= 85); };
    TempTree t;
    std::vector<std::string> level{t.root()};
    for (int k = 1; k <= kDepth; ++k)
        level.push_back(level.back() + "/a");
    t.dir(level[kDepth].substr(t.root().size() + 1));
    t.file(level[kDepth].substr(t.root().size() + 1) + "/end");
    t.dir("elsewhere/a");
    // Names that differ from level to level, so that their listing order does too.
    auto siblings = [](int k) {
        return std::vector<std::string>{"b" + std::to_string(k), "c" + std::to_string(k)};
    };
    for (int k = 0; k <= kDepth; ++k)
        for (const std::string& s : has_siblings(k) ? siblings(k) : std::vector<std::string>{}) {
            const std::string rel = level[k].size() > t.root().size()
                                        ? level[k].substr(t.root().size() + 1) + "/" + s
                                        : s;
            t.dir(rel);
            t.file(rel + "/f");
        }

    // What the walk will find still to visit at each level from kGone on, in the order it
    // comes to them: deepest first.
    std::vector<std::string> after_chain;
    for (int k = kDepth; k >= kGone; --k) {
        if (!has_siblings(k))
            continue;
        const std::vector<std::string> names = listing_order(level[k]);
        const auto a = std::find(names.begin(), names.end(), "a");
        for (auto it = a + 1; it != names.end(); ++it)
            after_chain.push_back(level[k] + "/" + *it);
    }

    struct Swapper final : WalkVisitor {
        std::string trigger, gone, elsewhere;
        std::vector<std::string> hits, failed;
        std::vector<SysError> errors;
        void hit(NativeView path, std::uint64_t, EntryKind) override {
            hits.emplace_back(path);
            if (path == trigger) {
                const std::string moved = elsewhere + "-moved";
                EXPECT_EQ(::rename(gone.c_str(), moved.c_str()), 0);
                EXPECT_EQ(std::system(("rm -rf '" + moved + "'").c_str()), 0);
                EXPECT_EQ(::symlink(elsewhere.c_str(), gone.c_str()), 0);
            }
        }
        void unreadable(NativeView path, const SysError& error) override {
            failed.emplace_back(path);
            errors.push_back(error);
        }
    } v;
    v.trigger = level[kDepth] + "/end";
    v.gone = level[kGone];
    v.elsewhere = t.path("elsewhere");
    Walker walker(0, v);
    walker.set_threads(threads);
    walker.set_ahead_floor({}); // listers at work even on fast listings
    if (threads > 1)
        walker.set_lookahead_limit(1); // else listers would list this small tree before the cut
    walker.walk(t.root());

    // A lister may have listed the first of them before the cut: those come out whole, as a
    // listing made before a folder is removed does. Only a run of them from the first can, and
    // the cut names the folder after that run.
    auto walked = [&](const std::string& folder) {
        return std::find(v.hits.begin(), v.hits.end(), folder + "/f") != v.hits.end();
    };
    std::size_t before_cut = 0;
    while (before_cut < after_chain.size() && walked(after_chain[before_cut]))
        ++before_cut;
    if (threads == 1) {
        EXPECT_EQ(before_cut, 0u);
    }
    for (std::size_t i = before_cut; i < after_chain.size(); ++i)
        EXPECT_FALSE(walked(after_chain[i])) << after_chain[i];
    ASSERT_LT(before_cut, after_chain.size()) << "no level listed a sibling after the chain";
    const std::string first = after_chain[before_cut];
    const std::uint64_t skipped = after_chain.size() - before_cut;
    ASSERT_EQ(v.failed.size(), 1u);
    EXPECT_EQ(v.failed[0], first);
    EXPECT_EQ(v.errors[0].more_folders, skipped - 1);
    const std::string count = skipped == 2
                                  ? " (and 1 more folder)"
                                  : " (and " + std::to_string(skipped - 1) + " more folders)";
    // O_NOFOLLOW meets the link.
    EXPECT_EQ(v.errors[0].reason, "Not a directory" + (skipped > 1 ? count : ""));
    // Nothing is taken through the link, and the levels above the cut are walked whole.
    for (const auto& h : v.hits)
        EXPECT_EQ(h.find("/elsewhere/a/"), std::string::npos) << h;
    for (int k = 0; k < kGone; ++k)
        for (const std::string& s : has_siblings(k) ? siblings(k) : std::vector<std::string>{})
            EXPECT_NE(std::find(v.hits.begin(), v.hits.end(), level[k] + "/" + s + "/f"),
                      v.hits.end())
                << level[k] + "/" + s;
}

INSTANTIATE_TEST_SUITE_P(Levels, WalkCutOff,
                         ::testing::Combine(::testing::Values(5, 80), ::testing::Values(1u, 4u)));

// The same cut while listers are at work in a wide tree below it: folders they were listing
// when the cut was told, and folders found after it, go with that one report.
TEST(WalkCutOffAhead, FoldersCutOffWhileListersWorkAreNamedOnce) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        TempTree t;
        for (const char* side : {"a", "w"})
            for (int i = 0; i < 150; ++i)
                for (int j = 0; j < 3; ++j) {
                    const std::string e = "top/" + std::string(side) + "/d" + std::to_string(i) +
                                          "/e" + std::to_string(j);
                    t.dir(e);
                    t.file(e + "/f");
                }
        t.dir("elsewhere");
        struct Swapper final : WalkVisitor {
            std::string gone, elsewhere;
            bool swapped = false;
            std::vector<std::string> hits, failed;
            void hit(NativeView path, std::uint64_t, EntryKind) override {
                hits.emplace_back(path);
                if (!swapped && path.size() > 2 && path.substr(path.size() - 2) == "/f") {
                    swapped = true;
                    const std::string moved = elsewhere + "-moved";
                    EXPECT_EQ(::rename(gone.c_str(), moved.c_str()), 0);
                    EXPECT_EQ(std::system(("rm -rf '" + moved + "'").c_str()), 0);
                    EXPECT_EQ(::symlink(elsewhere.c_str(), gone.c_str()), 0);
                }
            }
            void unreadable(NativeView path, const SysError&) override {
                failed.emplace_back(path);
            }
        } v;
        v.gone = t.path("top");
        v.elsewhere = t.path("elsewhere");
        Walker walker(0, v);
        walker.set_threads(8);
        walker.set_ahead_floor({});           // listers at work even on fast listings
        walker.set_lookahead_limit(16 << 10); // some of the tree is still unlisted at the cut
        walker.walk(t.root());
        ASSERT_TRUE(v.swapped);
        EXPECT_EQ(v.failed.size(), 1u) << ::testing::PrintToString(v.failed);
        EXPECT_GT(walker.folders_listed_ahead(), 0u);
    }
}

TEST(WalkProgress, CheckedIsNeverBelowFound) {
    TempTree t;
    for (int d = 0; d < 40; ++d) {
        t.dir("d" + std::to_string(d));
        for (int f = 0; f < 50; ++f)
            t.file("d" + std::to_string(d) + "/f" + std::to_string(f));
    }
    struct Checker final : WalkVisitor {
        const Walker* walker = nullptr;
        std::uint64_t behind = 0;
        void hit(NativeView, std::uint64_t, EntryKind) override {
            const std::uint64_t found = walker->hits();
            behind += walker->entries_checked() < found;
        }
        void unreadable(NativeView, const SysError&) override {}
    } v;
    Walker walker(0, v);
    v.walker = &walker;
    std::atomic<bool> done{false};
    std::uint64_t seen_behind = 0;
    std::thread reader([&] {
        while (!done.load()) {
            const Walker::Progress p = walker.progress();
            seen_behind += p.entries_checked < p.hits;
        }
    });
    for (int i = 0; i < 20; ++i)
        walker.walk(t.root());
    done = true;
    reader.join();
    EXPECT_EQ(v.behind, 0u);
    EXPECT_EQ(seen_behind, 0u);
    EXPECT_EQ(walker.entries_checked(), walker.hits());
    EXPECT_EQ(walker.hits(), 20u * 40 * 51);
}

} // namespace
} // namespace kestovar
