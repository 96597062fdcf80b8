// The Windows platform layer: listing, composition, long paths, the file sink and the ANSI
// code page. Runs on Windows or under Wine.
#include "file_sink.h"
#include "text_encoding.h"
#include "walk.h"
#include "walk_ahead.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace kestovar {
namespace {

struct Recorder final : WalkVisitor {
    std::vector<std::wstring> hits;
    std::vector<std::uint64_t> lengths;
    std::vector<std::wstring> failed;
    std::size_t stop_after = 0;
    std::atomic<bool>* stop = nullptr;
    void hit(NativeView path, std::uint64_t length, EntryKind) override {
        hits.emplace_back(path);
        lengths.push_back(length);
        if (stop && hits.size() >= stop_after)
            stop->store(true);
    }
    void unreadable(NativeView path, const SysError&) override { failed.emplace_back(path); }
};

// A fresh folder under the temp directory, removed afterwards (deep trees included).
class TempTree {
  public:
    TempTree() {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        // Under Wine, Z: is the Unix root: use its /tmp so that drive forms are those of Z:.
        const DWORD z = GetFileAttributesW(L"Z:\\tmp");
        if (z != INVALID_FILE_ATTRIBUTES && (z & FILE_ATTRIBUTE_DIRECTORY))
            wcscpy(base, L"Z:\\tmp\\");
        // Wine reuses process ids, and a run that was killed leaves its folder behind: a name
        // taken already is passed over, never walked into.
        do
            root_ = std::wstring(base) + L"kestovar-" + std::to_wstring(GetCurrentProcessId()) +
                    L"-" + std::to_wstring(counter_++);
        while (!CreateDirectoryW(root_.c_str(), nullptr) && GetLastError() == ERROR_ALREADY_EXISTS);
    }
    ~TempTree() { remove_all(L"\\\\?\\" + root_); }
    const std::wstring& root() const { return root_; }
    std::wstring path(const std::wstring& rel) const { return root_ + L"\\" + rel; }
    void dir(const std::wstring& rel) const {
        EXPECT_TRUE(CreateDirectoryW((L"\\\\?\\" + path(rel)).c_str(), nullptr)) << GetLastError();
    }
    void file(const std::wstring& rel) const {
        HANDLE h = CreateFileW((L"\\\\?\\" + path(rel)).c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        CloseHandle(h);
    }

  private:
    static void remove_all(const std::wstring& ext) {
        WIN32_FIND_DATAW d;
        HANDLE h = FindFirstFileW((ext + L"\\*").c_str(), &d);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring n = d.cFileName;
                if (n == L"." || n == L"..")
                    continue;
                const std::wstring p = ext + L"\\" + n;
                if ((d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                    !(d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                    remove_all(p);
                else if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    RemoveDirectoryW(p.c_str());
                else
                    DeleteFileW(p.c_str());
            } while (FindNextFileW(h, &d));
            FindClose(h);
        }
        RemoveDirectoryW(ext.c_str());
    }
    std::wstring root_;
    static inline int counter_ = 0;
};

std::vector<std::wstring> listing_order(const std::wstring& dir) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &d);
    do {
        const std::wstring n = d.cFileName;
        if (n != L"." && n != L"..")
            names.push_back(n);
    } while (FindNextFileW(h, &d));
    FindClose(h);
    return names;
}

Recorder walk_all(const std::wstring& top, std::uint64_t threshold = 0) {
    Recorder r;
    Walker walker(threshold, r);
    walker.walk(top);
    return r;
}

std::wstring forward_slashes(std::wstring p) {
    std::replace(p.begin(), p.end(), L'\\', L'/');
    return p;
}

TEST(Win32Walk, GroupsInListingOrderAndComposesWithBackslashes) {
    TempTree t;
    t.file(L"b.txt");
    t.dir(L"sub2");
    t.file(L"a.txt");
    t.dir(L"sub1");
    t.file(L"sub1\\x");
    // The folder dialog gives slashes; the walk adds backslashes.
    const std::wstring line = forward_slashes(t.root());
    std::vector<std::wstring> expected, files;
    std::vector<std::wstring> subs;
    for (const auto& n : listing_order(t.root()))
        (n.rfind(L"sub", 0) == 0 ? subs : files).push_back(n);
    for (const auto& s : subs)
        expected.push_back(line + L"\\" + s);
    for (const auto& f : files)
        expected.push_back(line + L"\\" + f);
    expected.push_back(line + L"\\sub1\\x");
    const Recorder r = walk_all(line);
    EXPECT_EQ(r.hits, expected);
    EXPECT_EQ(r.lengths.back(), line.size() + 7);
}

TEST(Win32Walk, SeparatorRulesForDrivesAndTrailingSeparators) {
    TempTree t;
    t.file(L"x");
    const std::wstring line = forward_slashes(t.root());
    EXPECT_EQ(walk_all(line + L"/").hits, std::vector<std::wstring>{line + L"/x"});
    EXPECT_EQ(walk_all(t.root() + L"\\").hits, std::vector<std::wstring>{t.root() + L"\\x"});

    // A bare drive is that drive's current folder, and no separator follows it.
    wchar_t old[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, old);
    ASSERT_TRUE(SetCurrentDirectoryW(t.root().c_str()));
    const std::wstring drive = t.root().substr(0, 2); // "Z:" under Wine
    const Recorder bare = walk_all(drive);
    SetCurrentDirectoryW(old);
    EXPECT_EQ(bare.hits, std::vector<std::wstring>{drive + L"x"});
    EXPECT_EQ(bare.lengths, std::vector<std::uint64_t>{3});

    // A relative line is made absolute for listing, yet its hits keep the line as written.
    t.dir(L"sub");
    t.file(L"sub\\y");
    ASSERT_TRUE(SetCurrentDirectoryW(t.root().c_str()));
    const Recorder relative = walk_all(L"sub");
    const Recorder dotted = walk_all(L".\\sub\\..\\sub");
    SetCurrentDirectoryW(old);
    EXPECT_EQ(relative.hits, std::vector<std::wstring>{L"sub\\y"});
    EXPECT_EQ(dotted.hits, std::vector<std::wstring>{L".\\sub\\..\\sub\\y"});

    // The drive's root: its entries follow the root's own backslash directly.
    std::atomic<bool> stop{false};
    Recorder root;
    root.stop = &stop;
    root.stop_after = 3;
    Walker walker(0, root, &stop);
    walker.walk(drive + L"\\");
    ASSERT_FALSE(root.hits.empty());
    for (const auto& h : root.hits) {
        EXPECT_EQ(h.rfind(drive + L"\\", 0), 0u);
        EXPECT_NE(h.substr(2, 2), L"\\\\");
    }
}

TEST(Win32Walk, FoldersDeeperThanMaxPathAreListed) {
    TempTree t;
    std::wstring rel;
    const std::wstring segment(40, L'd');
    for (int i = 0; i < 8; ++i) { // well beyond 260 characters
        rel += (i ? L"\\" : L"") + segment;
        t.dir(rel);
    }
    t.file(rel + L"\\deep.txt");
    const Recorder r = walk_all(t.root());
    const std::wstring deep = t.root() + L"\\" + rel + L"\\deep.txt";
    ASSERT_GT(deep.size(), 300u);
    ASSERT_FALSE(r.hits.empty());
    EXPECT_EQ(r.hits.back(), deep); // shown as composed, without the \\?\ prefix
    EXPECT_EQ(r.lengths.back(), deep.size());
    EXPECT_TRUE(r.failed.empty());
}

// Wine cannot make symbolic links or junctions (CreateSymbolicLinkW reports success and
// makes nothing), so the rule is checked on the listing's own data, over the documented tags:
// a name surrogate is a link, tested and never entered; any other reparse folder is walked.
TEST(Win32Walk, OnlyNameSurrogatesAreLinks) {
    struct Case {
        const char* name;
        DWORD attributes;
        DWORD tag;
        bool target_dir;
        EntryKind kind;
    };
    const DWORD dir = FILE_ATTRIBUTE_DIRECTORY, rp = FILE_ATTRIBUTE_REPARSE_POINT;
    const Case cases[] = {
        {"directory", dir, 0, false, EntryKind::Directory},
        {"directory_with_stale_tag", dir, 0xA000000CUL, true, EntryKind::Directory},
        {"file", FILE_ATTRIBUTE_ARCHIVE, 0, false, EntryKind::Other},
        // Name surrogates.
        {"symlink_to_dir", dir | rp, 0xA000000CUL, true, EntryKind::DirectoryLink},
        {"junction", dir | rp, 0xA0000003UL, true, EntryKind::DirectoryLink},
        {"dangling_junction", dir | rp, 0xA0000003UL, false, EntryKind::Other},
        {"symlink_to_file", rp, 0xA000000CUL, false, EntryKind::Other},
        {"iis_cache", dir | rp, 0xA0000010UL, true, EntryKind::DirectoryLink},
        {"global_reparse", dir | rp, 0xA0000019UL, true, EntryKind::DirectoryLink},
        {"wsl_symlink", rp, 0xA000001DUL, false, EntryKind::Other},
        {"wci_tombstone", dir | rp, 0xA000001FUL, false, EntryKind::Other},
        {"projfs_tombstone", dir | rp, 0xA0000022UL, false, EntryKind::Other},
        {"wci_link", dir | rp, 0xA0000027UL, true, EntryKind::DirectoryLink},
        // Reparse folders that hold their own entries.
        {"wine_unix_symlink", dir | rp, 0, true, EntryKind::Directory},
        {"cloud", dir | rp, 0x9000001AUL, true, EntryKind::Directory},
        {"cloud_1", dir | rp, 0x9000101AUL, true, EntryKind::Directory},
        {"cloud_f", dir | rp, 0x9000F01AUL, true, EntryKind::Directory},
        {"onedrive", dir | rp, 0x80000021UL, true, EntryKind::Directory},
        {"projfs", dir | rp, 0x9000001CUL, true, EntryKind::Directory},
        {"wci", dir | rp, 0x80000018UL, true, EntryKind::Directory},
        {"wci_1", dir | rp, 0x90001018UL, true, EntryKind::Directory},
        {"storage_sync_folder", dir | rp, 0x90000027UL, true, EntryKind::Directory},
        {"dfs", dir | rp, 0x8000000AUL, true, EntryKind::Directory},
        {"hsm", dir | rp, 0xC0000004UL, true, EntryKind::Directory},
        {"dedup_file", rp, 0x80000013UL, false, EntryKind::Other},
        {"wof_file", rp, 0x80000017UL, false, EntryKind::Other},
        {"app_exec_link", rp, 0x8000001BUL, false, EntryKind::Other},
        {"af_unix", rp, 0x80000023UL, false, EntryKind::Other},
        {"third_party_tag", dir | rp, 0x00001234UL, true, EntryKind::Directory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool link = (c.attributes & rp) != 0 && (c.tag & 0x20000000UL) != 0;
        EXPECT_EQ(reparse_tag_is_link(c.tag), (c.tag & 0x20000000UL) != 0);
        bool asked = false;
        struct Probe {
            bool answer;
            bool* asked;
        } probe{c.target_dir, &asked};
        const EntryKind kind = classify_entry(
            c.attributes, c.tag,
            [](const void* p) {
                const auto* pr = static_cast<const Probe*>(p);
                *pr->asked = true;
                return pr->answer;
            },
            &probe);
        EXPECT_EQ(kind, c.kind);
        // Only links cost the extra look at their target.
        EXPECT_EQ(asked, link);
    }
}

TEST(Win32Walk, PathLengthCountsCodePoints) {
    TempTree t;
    t.file(L"\U0001F600"); // one character in two UTF-16 units
    const Recorder r = walk_all(t.root());
    ASSERT_EQ(r.hits.size(), 1u);
    EXPECT_EQ(r.lengths[0], t.root().size() + 2);
    EXPECT_EQ(path_length(std::wstring{L'a', static_cast<wchar_t>(0xD800), L'b'}), 3u);
    EXPECT_EQ(display_text(std::wstring{static_cast<wchar_t>(0xDC00)}), u"\ufffd");
}

// Listers each use FindFirstFileExW on their own folders; the hits still come in the order of
// the one-thread walk, also deeper than MAX_PATH and with the top given with slashes.
TEST(Win32Walk, FoldersListedAheadComeOutInTheOneThreadOrder) {
    TempTree t;
    const std::wstring segment(30, L's');
    for (int i = 0; i < 60; ++i) {
        const std::wstring d = L"d" + std::to_wstring(i);
        t.dir(d);
        t.dir(d + L"\\inner");
        for (int f = 0; f < 4; ++f)
            t.file(d + L"\\f" + std::to_wstring(f));
        t.file(d + L"\\inner\\x");
    }
    std::wstring rel = L"deep";
    t.dir(rel);
    for (int i = 0; i < 12; ++i) { // well beyond 260 characters
        rel += L"\\" + segment;
        t.dir(rel);
    }
    t.file(rel + L"\\end");
    auto walk_with = [&](unsigned threads, const std::wstring& top) {
        Recorder r;
        Walker walker(0, r);
        walker.set_threads(threads);
        walker.walk(top);
        walker.walk(top + L"\\missing");
        return r;
    };
    for (const std::wstring& top : {t.root(), forward_slashes(t.root())}) {
        const Recorder one = walk_with(1, top);
        ASSERT_EQ(one.hits.size(), 60u * 7 + 1 + 12 + 1);
        for (const unsigned threads : {2u, 8u}) {
            const Recorder many = walk_with(threads, top);
            EXPECT_EQ(many.hits, one.hits);
            EXPECT_EQ(many.lengths, one.lengths);
            EXPECT_EQ(many.failed, one.failed);
        }
    }
}

// The walk's lock puts a thread that finds it held to sleep, and the unlock that finds a
// sleeper must wake it. Built on std::atomic::wait, which this library makes of a test and a
// sleep that its notifier does not order against, the wake-up was now and then lost: a lister
// slept on a lock nobody held, and the walk waiting for that lister's folder hung. One thread
// holds the lock for a little longer each round while the other comes to sleep on it, so that
// the unlock falls at every point of its way to sleep; with nobody else to unlock, a lost
// wake-up is a thread asleep for good.
TEST(Win32Walk, ABriefLockWakesTheThreadThatSleepsOnIt) {
    using Clock = std::chrono::steady_clock;
    constexpr unsigned kRounds = 4096; // 16 sweeps of the holding times
    struct Shared {
        kestovar::BriefLock lock;
        std::atomic<unsigned> go{0}, got{0};
    };
    auto* shared = new Shared; // left to a thread that never wakes, which still uses it
    std::thread sleeper([shared] {
        for (unsigned round = 1; round <= kRounds; ++round) {
            while (shared->go.load() != round) {
            }
            shared->lock.lock();
            shared->lock.unlock();
            shared->got.store(round);
        }
    });
    unsigned lost = 0;
    for (unsigned round = 1; round <= kRounds && lost == 0; ++round) {
        shared->lock.lock();
        shared->go.store(round);
        const auto until = Clock::now() + std::chrono::nanoseconds(250 * (round % 256));
        while (Clock::now() < until) {
        }
        shared->lock.unlock();
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (shared->got.load() != round && Clock::now() < deadline)
            std::this_thread::yield();
        if (shared->got.load() != round)
            lost = round;
    }
    if (lost != 0) {
        sleeper.detach();
        FAIL() << "round " << lost << ": the thread still sleeps on a lock nobody holds";
    }
    sleeper.join();
    delete shared;
}

TEST(Win32Walk, MissingOrFileFolderLinesAreReported) {
    TempTree t;
    t.file(L"plain");
    Recorder r;
    Walker walker(0, r);
    walker.walk(t.path(L"plain"));
    walker.walk(t.path(L"missing"));
    EXPECT_TRUE(r.hits.empty());
    EXPECT_EQ(r.failed.size(), 2u);
}

TEST(Win32FileSink, AFileHeldOpenWithoutShareWriteIsARefusal) {
    TempTree t;
    const std::wstring p = t.path(L"held.txt");
    ASSERT_EQ(write_file(p, "before\r\n").kind, WriteOutcome::Kind::Written);
    HANDLE held = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const WriteOutcome refused = write_file(p, "after");
    CloseHandle(held);
    EXPECT_EQ(refused.kind, WriteOutcome::Kind::Refused);
    EXPECT_FALSE(refused.reason.empty());
    EXPECT_NE(refused.reason.back(), '.'); // messages add their own full stop

    // Once released, the file is replaced whole.
    EXPECT_EQ(write_file(p, "x").kind, WriteOutcome::Kind::Written);
    HANDLE h =
        CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    char buf[16];
    DWORD got = 0;
    ReadFile(h, buf, sizeof buf, &got, nullptr);
    CloseHandle(h);
    EXPECT_EQ(std::string(buf, got), "x");

    const WriteOutcome missing = write_file(t.path(L"none\\r.txt"), "x");
    EXPECT_EQ(missing.kind, WriteOutcome::Kind::Failed);
}

std::string read_all(const std::wstring& p) {
    HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return "<unreadable>";
    std::string out;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0)
        out.append(buf, got);
    CloseHandle(h);
    return out;
}

std::vector<std::wstring> names_in(const std::wstring& dir) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..")
            names.push_back(name);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Win32FileSink, AReplacedFileKeepsItsHardLinksAndAttributesAndNothingIsLeftOver) {
    TempTree t;
    const std::wstring p = t.path(L"report.txt");
    ASSERT_EQ(write_file(p, "old report, longer than the new one\r\n").kind,
              WriteOutcome::Kind::Written);
    ASSERT_TRUE(SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN));
    ASSERT_EQ(write_file(p, "new\r\n").kind, WriteOutcome::Kind::Written);
    EXPECT_EQ(read_all(p), "new\r\n");
    EXPECT_EQ(names_in(t.root()), std::vector<std::wstring>{L"report.txt"});
    EXPECT_TRUE(GetFileAttributesW(p.c_str()) & FILE_ATTRIBUTE_HIDDEN);

    // A second name for the same file sees the new report too.
    const std::wstring other = t.path(L"other-name.txt");
    ASSERT_TRUE(CreateHardLinkW(other.c_str(), p.c_str(), nullptr)) << GetLastError();
    ASSERT_EQ(write_file(p, "newer, and longer than before\r\n").kind, WriteOutcome::Kind::Written);
    EXPECT_EQ(read_all(other), "newer, and longer than before\r\n");
    ASSERT_EQ(write_file(other, "short\r\n").kind, WriteOutcome::Kind::Written);
    EXPECT_EQ(read_all(p), "short\r\n");
    EXPECT_EQ(names_in(t.root()), (std::vector<std::wstring>{L"other-name.txt", L"report.txt"}));
}

// A reader that lets others write but not delete (as many viewers do) does not stop a save:
// the file is written in place instead of being replaced.
TEST(Win32FileSink, AFileHeldOpenWithShareWriteIsStillSaved) {
    TempTree t;
    const std::wstring p = t.path(L"viewed.txt");
    ASSERT_EQ(write_file(p, "before, and longer\r\n").kind, WriteOutcome::Kind::Written);
    HANDLE viewer = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
    const WriteOutcome saved = write_file(p, "after\r\n");
    CloseHandle(viewer);
    EXPECT_EQ(saved.kind, WriteOutcome::Kind::Written) << saved.reason;
    EXPECT_EQ(read_all(p), "after\r\n");
    EXPECT_EQ(names_in(t.root()), std::vector<std::wstring>{L"viewed.txt"});
}

// Temporary files that a killed save left beside a report are deleted by the next save in that
// folder: those of the same report at once, those of another report once they have not been
// written for ten minutes; one that a save under way holds open, or one of another report just
// written (a save that has just closed it), stays. A new file appears whole or not at all, and
// running out of memory while the report is made leaves nothing.
TEST(Win32FileSink, LeftoversOfKilledSavesGoAndFailuresLeaveNothing) {
    TempTree t;
    const std::wstring p = t.path(L"r.txt");
    const std::vector<std::wstring> dead = {L".r.txt.kestovar-save-AAAAAA",
                                            L".r.txt.kestovar-save-b0b0b0"};
    const std::vector<std::wstring> kept = {L".q.txt.kestovar-save-AAAAAA",
                                            L".r.txt.kestovar-save-TOOLONG1",
                                            L".r.txt.kestovar-save-LIVE00"};
    for (const auto& n : kept)
        ASSERT_EQ(write_file(t.path(n), "keep").kind, WriteOutcome::Kind::Written);
    // Left by last night's save of a dated report: written an hour ago.
    const std::wstring stale = t.path(L".n-2026-12-20.txt.kestovar-save-Zz09Aa");
    ASSERT_EQ(write_file(stale, "left").kind, WriteOutcome::Kind::Written);
    {
        HANDLE h = CreateFileW(stale.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        ULARGE_INTEGER at{};
        at.LowPart = now.dwLowDateTime;
        at.HighPart = now.dwHighDateTime;
        at.QuadPart -= 3600ull * 10'000'000;
        const FILETIME hour_ago{at.LowPart, at.HighPart};
        EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &hour_ago));
        CloseHandle(h);
    }
    HANDLE live = CreateFileW(t.path(kept.back()).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(live, INVALID_HANDLE_VALUE);
    std::vector<std::wstring> expected = kept;
    expected.push_back(L"r.txt");
    std::sort(expected.begin(), expected.end());
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "replacing" : "creating");
        for (const auto& n : dead)
            ASSERT_EQ(write_file(t.path(n), "left").kind, WriteOutcome::Kind::Written);
        ASSERT_EQ(write_file(p, "report\r\n").kind, WriteOutcome::Kind::Written);
        EXPECT_EQ(names_in(t.root()), expected);
        EXPECT_EQ(read_all(p), "report\r\n");
        if (!existing) {
            ASSERT_TRUE(DeleteFileW(p.c_str()));
        }
    }
    CloseHandle(live);

    const Fill throws = [](const Emit& hand_over) -> std::string {
        std::string piece(1u << 20, 'n');
        hand_over(piece);
        throw std::bad_alloc();
    };
    const std::wstring fresh = t.path(L"fresh.txt");
    for (const std::wstring& target : {p, fresh}) {
        const WriteOutcome o = write_file(target, throws);
        EXPECT_EQ(o.kind, WriteOutcome::Kind::Failed);
        EXPECT_FALSE(o.reason.empty());
        EXPECT_EQ(names_in(t.root()), expected);
    }
    EXPECT_EQ(read_all(p), "report\r\n");
}

// Report paths are opened in their extended form (\\?\), which takes neither slashes nor "."
// and ".." nor relative names: those are resolved first, and a report deeper than MAX_PATH is
// created and then replaced like any other.
TEST(Win32FileSink, DeepRelativeAndDottedReportPathsAreCreatedAndReplaced) {
    TempTree t;
    std::wstring deep_dir;
    for (int i = 0; i < 7; ++i) {
        deep_dir += (i ? L"\\" : L"") + std::wstring(40, L'd');
        t.dir(deep_dir);
    }
    t.dir(L"sub");
    wchar_t previous[MAX_PATH + 1];
    ASSERT_NE(GetCurrentDirectoryW(MAX_PATH + 1, previous), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(t.path(L"sub").c_str()));
    struct Case {
        std::wstring given, written;
    };
    const Case cases[] = {
        {t.path(deep_dir + L"\\report.txt"), t.path(deep_dir + L"\\report.txt")},
        {t.root() + L"/sub/../dotted.txt", t.path(L"dotted.txt")},
        {L"relative.txt", t.path(L"sub\\relative.txt")},
        {L"..\\up.txt", t.path(L"up.txt")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.given.begin(), c.given.end()));
        const WriteOutcome created = write_file(c.given, "first\r\n");
        EXPECT_EQ(created.kind, WriteOutcome::Kind::Written) << created.reason;
        const WriteOutcome replaced = write_file(c.given, "second\r\n");
        EXPECT_EQ(replaced.kind, WriteOutcome::Kind::Written) << replaced.reason;
        EXPECT_EQ(read_all(L"\\\\?\\" + c.written), "second\r\n");
    }
    SetCurrentDirectoryW(previous);
    EXPECT_GT(cases[0].written.size(), 300u);
    EXPECT_EQ(names_in(t.root()), (std::vector<std::wstring>{std::wstring(40, L'd'), L"dotted.txt",
                                                             L"sub", L"up.txt"}));
    EXPECT_EQ(names_in(t.path(L"sub")), std::vector<std::wstring>{L"relative.txt"});
}

TEST(Win32FileSink, PipesFailAtOnceAndDevicesTakeTheBytes) {
    const std::wstring name =
        L"\\\\.\\pipe\\kestovar-sink-" + std::to_wstring(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 4096,
                                     4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    const WriteOutcome pipe = write_file(name, "report\r\n");
    CloseHandle(server);
    EXPECT_EQ(pipe.kind, WriteOutcome::Kind::Failed);
    EXPECT_EQ(pipe.reason, "it is a named pipe, not a regular file");
    EXPECT_EQ(write_file(L"NUL", "report\r\n").kind, WriteOutcome::Kind::Written);
}

TEST(Win32Text, AnsiCodePageWithoutBestFitAndCrLfLineEnds) {
    EXPECT_EQ(kNativeLineEnd, u"\r\n");
    const UINT cp = GetACP();
    ASSERT_EQ(cp, 1252u) << "the tests expect the Western code page";
    const Encoded fine = encode_for_system(u"caf\u00e9\r\n");
    ASSERT_TRUE(fine.ok) << fine.error;
    EXPECT_EQ(fine.bytes, "caf\xe9\r\n");
    // Best fit would turn these into 'A' and 'Z'-like look-alikes; they must fail instead.
    const Encoded bad = encode_for_system(u"ok \u0416");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, "character \"\xd0\x96\" (U+0416) cannot be written in code page 1252");
    const Encoded fit = encode_for_system(u"\u0100");
    EXPECT_FALSE(fit.ok) << "best-fit substitution was used";
}

TEST(Win32Manifest, DeclaresLongPathAwarenessAndKeepsTheAnsiCodePage) {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr) << "no application manifest in the executable";
    const DWORD size = SizeofResource(nullptr, found);
    const char* data = static_cast<const char*>(LockResource(LoadResource(nullptr, found)));
    ASSERT_NE(data, nullptr);
    const std::string manifest(data, size);
    EXPECT_NE(manifest.find("<longPathAware"), std::string::npos);
    EXPECT_NE(manifest.find(">true</longPathAware>"), std::string::npos);
    EXPECT_EQ(manifest.find("activeCodePage"), std::string::npos);
}

} // namespace
} // namespace kestovar
