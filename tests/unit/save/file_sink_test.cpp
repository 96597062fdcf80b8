#include "file_sink.h"
#include "fixture_tree.h"
#include "spool_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <new>
#include <poll.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace kestovar {
namespace {

using testing::TempTree;

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(FileSink, CreatesAFileAndReplacesAnExistingOneWhole) {
    TempTree t;
    const std::string p = t.path("report.txt");
    EXPECT_EQ(write_file(p, "first, longer content\n").kind, WriteOutcome::Kind::Written);
    EXPECT_EQ(read_all(p), "first, longer content\n");
    EXPECT_EQ(write_file(p, "short\n").kind, WriteOutcome::Kind::Written);
    EXPECT_EQ(read_all(p), "short\n");
    EXPECT_EQ(write_file(p, "").kind, WriteOutcome::Kind::Written);
    EXPECT_EQ(read_all(p), "");
}

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        ::closedir(d);
    }
    return names;
}

// Bytes past the spool's buffer go to an unnamed file (beside the target, or in the temporary
// folder where the target's folder is gone); they come back whole after a head and before a
// tail, as often as a save asks, and a save of them writes exactly them.
TEST(SpoolFile, KeepsItsBytesInAnUnnamedFileAndHandsThemOverAgainAndAgain) {
    TempTree t;
    for (const std::string& near : {t.path("r.csv"), std::string("/no/such/folder/r.csv")}) {
        SCOPED_TRACE(near);
        SpoolFile spool(near);
        ASSERT_FALSE(spool.in_memory());
        std::string expected;
        for (int i = 0; expected.size() < 3 * SpoolFile::kFlushAt + 12345; ++i) {
            const std::string line = "row " + std::to_string(i) + std::string(i % 97, 'x') + "\n";
            spool.buffer() += line;
            spool.written();
            expected += line;
            ASSERT_LE(spool.buffer().size(), SpoolFile::kFlushAt + line.size());
        }
        EXPECT_FALSE(spool.failed());
        EXPECT_EQ(spool.size(), expected.size());
        EXPECT_TRUE(names_in(t.root()).empty()); // no name, not even for a moment
        for (int round = 0; round < 2; ++round) {
            std::string got;
            EXPECT_EQ(spool.replay(
                          [&](std::string& piece) {
                              EXPECT_LE(piece.size(), SpoolFile::kReadPiece);
                              got += piece;
                              piece.clear();
                              return true;
                          },
                          "head\n", "tail\n"),
                      "");
            EXPECT_EQ(got, "head\n" + expected + "tail\n");
        }
        // A replay cut short by its receiver stops at once.
        int pieces = 0;
        EXPECT_EQ(spool.replay([&](std::string&) { return ++pieces < 2; }, "", ""), "");
        EXPECT_EQ(pieces, 2);
    }
    SpoolFile spool(t.path("r.csv"));
    spool.buffer() = std::string(2 * SpoolFile::kFlushAt, 'z');
    spool.written();
    const Fill fill = [&](const Emit& emit) { return spool.replay(emit, "<", ">"); };
    ASSERT_EQ(write_file(t.path("r.csv"), fill).kind, WriteOutcome::Kind::Written);
    EXPECT_EQ(read_all(t.path("r.csv")), "<" + std::string(2 * SpoolFile::kFlushAt, 'z') + ">");
    EXPECT_EQ(names_in(t.root()), std::set<std::string>{"r.csv"});
}

// A spool made for the whole file is the saved file itself: the save links or renames the
// spool's own inode into place, with a new file's mode or the old file's, and takes no piece of
// the fill. Once it is a report, a further save of the same spool copies it.
TEST(SpoolFile, AWholeSpoolBecomesTheSavedFileAndASecondSaveCopiesIt) {
    TempTree t;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // Old files: none, and one of mode 0640 with another owner's group.
    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "replacing" : "new");
        const std::string p = t.path(replacing ? "old.csv" : "new.csv");
        if (replacing) {
            std::ofstream(p) << "old report\n";
            ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
            ASSERT_EQ(::chown(p.c_str(), 0, 12345), 0);
        }
        SpoolFile spool(p, SpoolFile::Use::Whole);
        ASSERT_FALSE(spool.in_memory());
        std::string expected;
        // Past the buffer, with a tail still buffered when the save begins.
        for (int i = 0; expected.size() < 2 * SpoolFile::kFlushAt + 777; ++i) {
            const std::string line = "row " + std::to_string(i) + ",x\r\n";
            expected += line;
            spool.buffer() += line;
            spool.written();
        }
        int pieces = 0; // taken from the fill
        const Fill fill = [&](const Emit& emit) {
            return spool.replay(
                [&](std::string& piece) {
                    const bool taken = emit(piece);
                    pieces += taken;
                    return taken;
                },
                {}, {});
        };
        ASSERT_EQ(write_file(p, fill, Pipes::Refused, spool).kind, WriteOutcome::Kind::Written);
        EXPECT_EQ(pieces, 0);
        EXPECT_EQ(read_all(p), expected);
        struct stat saved, own;
        ASSERT_EQ(::stat(p.c_str(), &saved), 0);
        const int spooled = spool.whole_file();
        ASSERT_GE(spooled, 0);
        ASSERT_EQ(::fstat(spooled, &own), 0);
        EXPECT_EQ(saved.st_ino, own.st_ino);
        EXPECT_EQ(saved.st_mode & 07777, replacing ? 0640u : (0666u & ~mask));
        EXPECT_EQ(saved.st_gid, replacing ? 12345u : ::getgid());

        const std::string copy = t.path(replacing ? "old-copy.csv" : "new-copy.csv");
        ASSERT_EQ(write_file(copy, fill, Pipes::Refused, spool).kind, WriteOutcome::Kind::Written);
        EXPECT_GT(pieces, 0);
        EXPECT_EQ(read_all(copy), expected);
        EXPECT_EQ(read_all(p), expected);
        struct stat copied;
        ASSERT_EQ(::stat(copy.c_str(), &copied), 0);
        EXPECT_NE(copied.st_ino, saved.st_ino);
    }
    EXPECT_EQ(names_in(t.root()),
              (std::set<std::string>{"new.csv", "new-copy.csv", "old.csv", "old-copy.csv"}));
}

TEST(FileSink, OtherFailuresCarryTheSystemsReason) {
    TempTree t;
    struct Case {
        const char* name;
        std::string path;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"missing_folder", t.path("no/such/report.txt"), "No such file or directory"},
        {"full_disk", "/dev/full", "No space left on device"},
        {"folder_as_file", t.root(), "Is a directory"},
        {"nul_in_path", t.path("a") + std::string(1, '\0') + "b", "Invalid argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WriteOutcome out = write_file(c.path, "some bytes");
        EXPECT_EQ(out.kind, WriteOutcome::Kind::Failed);
        EXPECT_EQ(out.reason, c.reason);
    }
    EXPECT_FALSE(exists(t.path("a")));
    EXPECT_TRUE(exists("/dev/full")); // not ours to remove: it was there before
}

TEST(FileSink, AFileThisWriteCreatedAndCouldNotFinishIsRemoved) {
    TempTree t;
    t.dir("open");
    t.chmod("open", 0777); // writable by the unprivileged child
    const std::string p = t.path("open/big.txt");
    const std::optional<std::string> out = testing::run_unprivileged([&] {
        // A file size limit makes the write fail after the file was created.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const WriteOutcome o = write_file(p, std::string(4096, 'x'));
        return std::to_string(static_cast<int>(o.kind)) + "|" + o.reason;
    });
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out,
              std::to_string(static_cast<int>(WriteOutcome::Kind::Failed)) + "|File too large");
    EXPECT_FALSE(exists(p));
}

TEST(FileSink, RefusalsOfPermissionAreToldApartAndLeaveTheFileAlone) {
    TempTree t;
    t.dir("locked");
    t.chmod("locked", 0555);
    const std::string read_only = t.path("read-only.txt");
    { std::ofstream(read_only) << "keep me\n"; }
    ::chmod(read_only.c_str(), 0444);

    const std::optional<std::string> out = testing::run_unprivileged([&] {
        std::string text;
        for (const std::string& p : {read_only, t.path("locked/new.txt")}) {
            const WriteOutcome o = write_file(p, "replaced");
            text += std::to_string(static_cast<int>(o.kind)) + "|" + o.reason + "\n";
        }
        return text;
    });
    ASSERT_TRUE(out.has_value()) << "could not write as an unprivileged user";
    const std::string refused =
        std::to_string(static_cast<int>(WriteOutcome::Kind::Refused)) + "|Permission denied\n";
    EXPECT_EQ(*out, refused + refused);
    EXPECT_EQ(read_all(read_only), "keep me\n");
    EXPECT_FALSE(exists(t.path("locked/new.txt")));
}

struct stat stat_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

TEST(FileSink, AReplacedFileKeepsItsHardLinksOwnerModeAndAttributes) {
    TempTree t;
    const std::string p = t.path("report.txt");
    { std::ofstream(p) << "old report, longer than the new one\n"; }
    ASSERT_EQ(::chown(p.c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    ASSERT_EQ(::setxattr(p.c_str(), "user.kestovar", "kept", 4, 0), 0) << "no user xattrs here";
    ASSERT_EQ(write_file(p, "new\n").kind, WriteOutcome::Kind::Written);
    EXPECT_EQ(read_all(p), "new\n");
    const struct stat st = stat_of(p);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    char value[16] = {};
    EXPECT_EQ(::getxattr(p.c_str(), "user.kestovar", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
    EXPECT_EQ(names_in(t.root()), std::set<std::string>{"report.txt"}); // no temporary left

    // A second name for the same file sees the new report too.
    const std::string other = t.path("other-name.txt");
    ASSERT_EQ(::link(p.c_str(), other.c_str()), 0);
    const ino_t inode = st.st_ino;
    ASSERT_EQ(write_file(p, "newer, and longer than before\n").kind, WriteOutcome::Kind::Written);
    EXPECT_EQ(read_all(other), "newer, and longer than before\n");
    EXPECT_EQ(stat_of(p).st_ino, inode);
    EXPECT_EQ(stat_of(p).st_nlink, 2u);
    ASSERT_EQ(write_file(other, "short\n").kind, WriteOutcome::Kind::Written);
    EXPECT_EQ(read_all(p), "short\n");
    EXPECT_EQ(names_in(t.root()), (std::set<std::string>{"other-name.txt", "report.txt"}));
}

// As user nobody: files that nobody may write although the folder or the owner says no to a
// temporary file beside them are still saved, in place, and keep their owner.
TEST(FileSink, AWritableFileIsSavedWhereNoTemporaryFileCanReplaceIt) {
    TempTree t;
    t.dir("locked");
    t.dir("open");
    t.dir("sticky");
    { std::ofstream(t.path("locked/r.txt")) << "old old old old\n"; }
    { std::ofstream(t.path("open/root-owned.txt")) << "old\n"; }
    { std::ofstream(t.path("sticky/root-owned.txt")) << "old\n"; }
    for (const char* f : {"locked/r.txt", "open/root-owned.txt", "sticky/root-owned.txt"})
        t.chmod(f, 0666);
    t.chmod("locked", 0555);
    t.chmod("open", 0777);
    t.chmod("sticky", 01777);
    const std::optional<std::string> out = testing::run_unprivileged([&] {
        std::string text;
        for (const char* f : {"locked/r.txt", "open/root-owned.txt", "sticky/root-owned.txt"}) {
            const WriteOutcome o = write_file(t.path(f), "new report\n");
            text +=
                std::string(f) + ":" + std::to_string(static_cast<int>(o.kind)) + o.reason + "\n";
        }
        return text;
    });
    ASSERT_TRUE(out.has_value()) << "could not write as an unprivileged user";
    EXPECT_EQ(*out, "locked/r.txt:0\nopen/root-owned.txt:0\nsticky/root-owned.txt:0\n");
    for (const char* f : {"locked/r.txt", "open/root-owned.txt", "sticky/root-owned.txt"}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(read_all(t.path(f)), "new report\n");
        EXPECT_EQ(stat_of(t.path(f)).st_uid, 0u);
        EXPECT_EQ(stat_of(t.path(f)).st_mode & 07777, 0666u);
    }
    EXPECT_EQ(names_in(t.path("open")), std::set<std::string>{"root-owned.txt"});
    EXPECT_EQ(names_in(t.path("sticky")), std::set<std::string>{"root-owned.txt"});
}

// Runs write_file in a child with a deadline, so that a save that blocks fails the test
// instead of hanging it.
std::string write_with_deadline(const std::string& path) {
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(10);
        const WriteOutcome o = write_file(path, "report\n");
        const std::string text = std::to_string(static_cast<int>(o.kind)) + "|" + o.reason;
        if (::write(fds[1], text.data(), text.size()) < 0)
            ::_exit(2);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return "blocked until killed by signal " + std::to_string(WTERMSIG(status));
    return text;
}

TEST(FileSink, PipesAndSocketsAreRefusedAtOnceWithoutBlocking) {
    TempTree t;
    t.fifo("pipe");
    const std::string failed = std::to_string(static_cast<int>(WriteOutcome::Kind::Failed));
    EXPECT_EQ(write_with_deadline(t.path("pipe")),
              failed + "|it is a named pipe, not a regular file");

    // With a reader waiting, the pipe is still no file, and the reader gets nothing.
    const int reader = ::open(t.path("pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(write_with_deadline(t.path("pipe")),
              failed + "|it is a named pipe, not a regular file");
    char c;
    EXPECT_EQ(::read(reader, &c, 1), 0);
    ::close(reader);

    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = t.path("sock");
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(write_with_deadline(sock_path), failed + "|it is a socket, not a regular file");
    ::close(sock);

    // A character device takes the report as a stream.
    EXPECT_EQ(write_file("/dev/null", "report\n").kind, WriteOutcome::Kind::Written);
}

TEST(FileSink, ALinkKeepsPointingAtTheReport) {
    struct Case {
        const char* name;
        const char* link_text; // the link "report.txt" points here
        const char* target;    // relative to the tree; empty: no file there before
        const char* old_content;
    };
    const std::vector<Case> cases = {
        {"dangling_relative", "real/new.txt", "real/new.txt", nullptr},
        {"existing_relative", "real/old.txt", "real/old.txt", "old\n"},
        {"chain_to_existing", "hop", "real/old.txt", "old, longer\n"},
        {"chain_dangling", "hop", "real/old.txt", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree t;
        t.dir("real");
        if (c.old_content)
            std::ofstream(t.path(c.target)) << c.old_content;
        if (std::string(c.link_text) == "hop")
            t.link(t.path(c.target), "hop"); // absolute
        t.link(c.link_text, "report.txt");
        ASSERT_EQ(write_file(t.path("report.txt"), "new\n").kind, WriteOutcome::Kind::Written);
        EXPECT_TRUE(S_ISLNK(stat_of(t.path("report.txt")).st_mode));
        EXPECT_EQ(read_all(t.path(c.target)), "new\n");
        EXPECT_EQ(names_in(t.path("real")), std::set<std::string>{std::string(c.target).substr(5)});
    }
}

// Kept copies go to a folder of the test's own for as long as it runs.
class StateFolder {
  public:
    explicit StateFolder(const TempTree& t) : folder_(t.path("state")) {
        ::setenv("XDG_STATE_HOME", folder_.c_str(), 1);
    }
    ~StateFolder() { ::unsetenv("XDG_STATE_HOME"); }
    std::set<std::string> kept() const { return names_in(folder_ + "/kestovar/kept"); }

  private:
    std::string folder_;
};

// A fill that hands over one piece and then throws.
template <class E> Fill throwing_fill(E error) {
    return [error](const Emit& hand_over) -> std::string {
        std::string piece(3u << 20, 'n');
        hand_over(piece);
        throw error;
    };
}

TEST(FileSink, AFillThatThrowsLeavesNothingBehindAndTheOldReportWhole) {
    struct Case {
        const char* name;
        bool existing;
        bool second_name; // written over in place
    };
    const std::vector<Case> cases = {
        {"new_file", false, false},
        {"replaced_file", true, false},
        {"file_with_two_names", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree t;
        t.dir("out");
        StateFolder state(t);
        const std::string p = t.path("out/r.txt");
        std::set<std::string> names;
        if (c.existing) {
            std::ofstream(p) << "old report\n";
            names.insert("r.txt");
        }
        if (c.second_name) {
            ASSERT_EQ(::link(p.c_str(), t.path("out/other.txt").c_str()), 0);
            names.insert("other.txt");
        }
        // Running out of memory is a failure like any other ...
        const WriteOutcome o = write_file(p, throwing_fill(std::bad_alloc()));
        EXPECT_EQ(o.kind, WriteOutcome::Kind::Failed);
        EXPECT_EQ(o.reason, "Cannot allocate memory");
        EXPECT_EQ(names_in(t.path("out")), names);
        EXPECT_EQ(state.kept(), std::set<std::string>{});
        if (c.existing) {
            EXPECT_EQ(read_all(p), "old report\n");
        }
        // ... and any other exception goes on to the caller, with everything undone.
        EXPECT_THROW(write_file(p, throwing_fill(std::runtime_error("no"))), std::runtime_error);
        EXPECT_EQ(names_in(t.path("out")), names);
        EXPECT_EQ(state.kept(), std::set<std::string>{});
        if (c.existing) {
            EXPECT_EQ(read_all(p), "old report\n");
        }
    }
}

TEST(FileSink, AFileWrittenOverInPlaceGetsItsOldBytesBackWhenTheNewOnesFail) {
    TempTree t;
    StateFolder state(t);
    const std::string p = t.path("r.txt");
    { std::ofstream(p) << std::string(5000, 'o'); }
    ASSERT_EQ(::link(p.c_str(), t.path("other.txt").c_str()), 0);
    // The fill gives up once it has been gathered half: the file must not be touched at all.
    const Fill gives_up = [](const Emit& hand_over) -> std::string {
        std::string piece(8000, 'n');
        hand_over(piece);
        return "no more";
    };
    WriteOutcome o = write_file(p, gives_up);
    EXPECT_EQ(o.reason, "no more");
    EXPECT_EQ(read_all(p), std::string(5000, 'o'));
    EXPECT_EQ(state.kept(), std::set<std::string>{});

    // A save that succeeds leaves no copy either. (Kills and I/O errors at each step are
    // injected from outside, by save_faults_test.py.)
    ASSERT_EQ(write_file(p, std::string(7000, 'n')).kind, WriteOutcome::Kind::Written);
    EXPECT_EQ(read_all(t.path("other.txt")), std::string(7000, 'n'));
    EXPECT_EQ(state.kept(), std::set<std::string>{});
    EXPECT_EQ(names_in(t.root()), (std::set<std::string>{"other.txt", "r.txt", "state"}));
}

// The next save in a folder removes the temporary files that killed saves of any report left
// there (nightly jobs with dated names would pile them up), but never one that a live save
// holds, nor anything that only looks like one.
TEST(FileSink, TemporaryFilesOfSavesThatDiedAreRemovedByTheNextOne) {
    TempTree t;
    const std::string p = t.path("r.txt");
    const std::vector<std::string> dead = {
        ".r.txt.kestovar-save-AAAAAA", ".r.txt.kestovar-save-b0b0b0", ".q.txt.kestovar-save-AAAAAA",
        ".long-2026-12-20.txt.kestovar-save-Zz09Aa", "..r.kestovar-save-AAAAAA"};
    // Not temporary files of a save, or still held by a live one.
    const std::vector<std::string> kept = {
        ".r.txt.kestovar-save-TOOLONG1", ".r.txt.other-AAAAAA",
        "r.txt.kestovar-save-AAAAAA",    "..kestovar-save-AAAAAA",
        ".r.txt.kestovar-save-AA-AAA",   ".q.txt.kestovar-save-LIVE01",
        ".r.txt.kestovar-save-LIVE00"};
    for (const auto& n : kept)
        std::ofstream(t.path(n)) << "keep";
    // A folder and a link with such names are not files of a save either.
    ASSERT_EQ(::mkdir(t.path(".d.kestovar-save-DIR000").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("r.txt", t.path(".l.kestovar-save-LINK00").c_str()), 0);
    std::vector<int> live;
    for (const auto& n : {kept[kept.size() - 2], kept.back()}) {
        live.push_back(::open(t.path(n).c_str(), O_RDONLY));
        ASSERT_GE(live.back(), 0);
        ASSERT_EQ(::flock(live.back(), LOCK_EX), 0);
    }
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "replacing" : "creating");
        for (const auto& n : dead)
            std::ofstream(t.path(n)) << "left";
        ASSERT_EQ(write_file(p, "report\n").kind, WriteOutcome::Kind::Written);
        std::set<std::string> expected(kept.begin(), kept.end());
        expected.insert({"r.txt", ".d.kestovar-save-DIR000", ".l.kestovar-save-LINK00"});
        EXPECT_EQ(names_in(t.root()), expected);
        if (!existing) {
            ASSERT_EQ(::unlink(p.c_str()), 0);
        }
    }
    for (const int fd : live)
        ::close(fd);
}

TEST(FileSink, PipesWithAReaderTakeTheReportWhereStreamsAreWanted) {
    TempTree t;
    t.fifo("pipe");
    // No reader: refused at once, with the reason.
    const int none = ::open(t.path("pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(none, 0);
    ::close(none);
    EXPECT_EQ(write_file(t.path("pipe"), "report\n", Pipes::Streamed).reason,
              "no program is reading from the pipe");

    // A named pipe, and an unnamed one as /dev/stdout or /dev/fd/N stands for it.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::vector<std::pair<std::string, int>> pipes = {
        {t.path("pipe"), ::open(t.path("pipe").c_str(), O_RDONLY | O_NONBLOCK)},
        {"/proc/self/fd/" + std::to_string(fds[1]), fds[0]},
    };
    for (const auto& [path, reader] : pipes) {
        SCOPED_TRACE(path);
        ASSERT_GE(reader, 0);
        std::string got;
        constexpr std::size_t kExpected = 4 * 300000;
        std::thread drain([&, reader = reader] {
            // A named pipe reads as ended while no writer has it open yet, so the reader waits
            // for the whole report rather than for the first end of file; poll() blocks.
            char buf[65536];
            while (got.size() < kExpected) {
                pollfd p{reader, POLLIN, 0};
                if (::poll(&p, 1, 10000) <= 0)
                    break;
                const ssize_t n = ::read(reader, buf, sizeof buf);
                if (n > 0)
                    got.append(buf, static_cast<std::size_t>(n));
                else if (n < 0 && errno != EAGAIN)
                    break;
                else if (n == 0)
                    ::usleep(1000); // the writer has not opened it yet, or has gone
            }
        });
        const Fill big = [](const Emit& hand_over) -> std::string {
            for (int i = 0; i < 4; ++i) {
                std::string piece(300000, static_cast<char>('a' + i));
                if (!hand_over(piece))
                    break;
            }
            return {};
        };
        const WriteOutcome o = write_file(path, big, Pipes::Streamed);
        EXPECT_EQ(o.kind, WriteOutcome::Kind::Written) << o.reason;
        if (reader == fds[0])
            ::close(fds[1]);
        drain.join();
        ::close(reader);
        EXPECT_EQ(got, std::string(300000, 'a') + std::string(300000, 'b') +
                           std::string(300000, 'c') + std::string(300000, 'd'));
    }
}

} // namespace
} // namespace kestovar
