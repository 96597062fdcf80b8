#include "fixture_tree.h"
#ifndef _WIN32
#include "fuse_mount.h"
#endif
#include "result_lines.h"
#include "scan_session.h"
#include "scan_status.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kestovar {
namespace {

using testing::TempTree;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

#ifndef _WIN32
// A chain of folders far past PATH_MAX, made and removed one level at a time.
class NameChain {
  public:
    NameChain(const std::string& root, std::string name, int depth)
        : root_(root), name_(std::move(name)), depth_(depth) {
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = 0; i < depth && fd >= 0; ++i) {
            ::mkdirat(fd, name_.c_str(), 0755);
            const int next = ::openat(fd, name_.c_str(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
        }
        if (fd >= 0)
            ::close(fd);
    }
    ~NameChain() {
        // Lift each level up to the top and remove the emptied one above it.
        const std::string top = root_ + "/" + name_;
        const std::string lifted = root_ + "/lifted";
        for (int i = 1; i < depth_; ++i) {
            if (::rename((top + "/" + name_).c_str(), lifted.c_str()) != 0)
                break;
            ::rmdir(top.c_str());
            ::rename(lifted.c_str(), top.c_str());
        }
        ::rmdir(top.c_str());
    }
    NameChain(const NameChain&) = delete;
    NameChain& operator=(const NameChain&) = delete;

  private:
    std::string root_, name_;
    int depth_;
};
#endif

bool eventually(const std::function<bool()>& condition) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > 5000)
            return false;
        QTest::qWait(5);
    }
    return true;
}

QString drain(ScanSession& session) {
    QString all;
    for (QString chunk = session.take_chunk(); !chunk.isEmpty(); chunk = session.take_chunk())
        all += chunk;
    return all;
}

#ifdef _WIN32
// Names are UTF-16 on Windows: a character beyond the Basic Multilingual Plane is one code
// point in two units.
const char* const kOddName = "bad\xf0\x9f\x98\x80";
const QString kOddShown = QString::fromUtf8("bad\xf0\x9f\x98\x80");
#else
// An ill-formed byte shows as U+FFFD and counts as one.
const char* const kOddName = "bad\xff";
const QString kOddShown = QStringLiteral("bad") + QChar(0xFFFD);
#endif

TEST(ScanSession, QueuesResultLinesInWalkOrderAndReportsTheOutcome) {
    TempTree t;
    t.dir("sub");
    t.file("sub/x");
    t.file(kOddName);
    t.dir("closed"); // listed below as unreadable through a folder line that names nothing

    ScanSession session(0, {q(t.root()), q(t.path("missing")), QString(), QStringLiteral("  ")});
    QSignalSpy finished(&session, &ScanSession::finished);
    session.start();
    ASSERT_TRUE(finished.wait(5000));

    const QString lines = drain(session);
    const QString r = q(t.root());
    const auto line = [&](const QString& path, int length) {
        return path + " (" + QString::number(length) + " characters)";
    };
    // Directory entries first, composed with the platform's separator.
    QStringList got;
    for (const QStringView l : split_lines(lines))
        got << l.toString();
    ASSERT_EQ(got.size(), 4);
    EXPECT_TRUE(got.contains(line(q(t.path("sub")), r.size() + 4)));
    EXPECT_TRUE(got.contains(line(q(t.path("closed")), r.size() + 7)));
    EXPECT_TRUE(got.mid(0, 2).join("|").contains(q(t.path("sub"))) &&
                got.mid(0, 2).join("|").contains(q(t.path("closed"))));
    EXPECT_EQ(got[2], line(q(t.path("")) + kOddShown, r.size() + 5));
    EXPECT_EQ(got[3], line(q(t.path("sub/x")), r.size() + 6));

    const ScanOutcome& out = session.outcome();
    EXPECT_FALSE(out.stopped);
    EXPECT_EQ(out.hits, 4u);
    EXPECT_EQ(out.entries_checked, 4u);
    // The missing folder counts; the empty and the blank line do not.
    ASSERT_EQ(out.unreadable_count, 1u);
    EXPECT_EQ(out.unreadable[0].path, q(t.path("missing")));
    EXPECT_EQ(out.unreadable[0].reason, q(testing::missing_folder_reason()));
    EXPECT_FALSE(session.running());

    EXPECT_TRUE(
        outcome_text(out).startsWith("Scan complete: 4 entries checked, 4 long paths found in "));
    EXPECT_TRUE(outcome_text(out).endsWith(" 1 folder could not be read."));
    EXPECT_EQ(unreadable_tooltip(out), "Could not be read:\n" + q(t.path("missing")) + ": " +
                                           q(testing::missing_folder_reason()));
}

TEST(ScanSession, ChunksJoinIntoOneLinePerHit) {
    TempTree t;
    const int files = static_cast<int>(ScanSession::kChunkLines) * 3 + 7;
    for (int i = 0; i < files; ++i)
        t.file(std::string("f").append(std::to_string(i)));
    ScanSession session(0, {q(t.root())});
    QSignalSpy finished(&session, &ScanSession::finished);
    session.start();
    ASSERT_TRUE(finished.wait(10000));
    int chunks = 0;
    QString all;
    for (QString c = session.take_chunk(); !c.isEmpty(); c = session.take_chunk(), ++chunks)
        all += c;
    EXPECT_GE(chunks, 4);
    EXPECT_EQ(count_paths(all), files);
    EXPECT_FALSE(all.startsWith(QLatin1Char('\n')));
}

#ifndef _WIN32
// Names with line breaks, and a chain past PATH_MAX: POSIX trees.
TEST(ScanSession, ChunksAreBoundedByUnitsAndTellWhereEachLineEnds) {
    TempTree t;
    const int files = 1500;
    for (int i = 0; i < files; ++i)
        t.file(std::string(200, 'n').append(std::to_string(i)));
    t.file("line\nfeed"); // breaks inside a name are no line ends
    t.file("sep\xe2\x80\xa8"
           "arator");
    // Lines longer than a whole chunk: each makes a chunk of its own.
    const int depth = static_cast<int>(ScanSession::kChunkUnits / 251) + 4;
    NameChain chain(t.root(), std::string(250, 'd'), depth);
    ScanSession session(0, {q(t.root())});
    QSignalSpy finished(&session, &ScanSession::finished);
    session.start();
    ASSERT_TRUE(finished.wait(10000));
    QString all;
    qsizetype lines_in_all = 0;
    bool saw_oversized = false;
    std::vector<int> ends = {-1};
    for (QString c = session.take_chunk(&ends); !c.isEmpty(); c = session.take_chunk(&ends)) {
        ASSERT_FALSE(ends.empty());
        EXPECT_EQ(ends.back(), c.size());
        int start = all.isEmpty() ? 0 : 1; // after the chunk's leading line feed
        for (const int end : ends) {
            const QString line = c.mid(start, end - start);
            EXPECT_TRUE(line.endsWith(" characters)")) << line.right(40).toStdString();
            EXPECT_TRUE(line.startsWith(q(t.root()) + "/")) << line.left(40).toStdString();
            start = end + 1;
        }
        if (c.size() > ScanSession::kChunkUnits) {
            EXPECT_EQ(ends.size(), 1u);
            saw_oversized = true;
        }
        lines_in_all += static_cast<qsizetype>(ends.size());
        all += c;
    }
    EXPECT_TRUE(saw_oversized);
    EXPECT_EQ(lines_in_all, count_paths(all) - 2); // the two names with breaks read as two lines
    EXPECT_EQ(static_cast<std::uint64_t>(lines_in_all), session.outcome().hits);
    EXPECT_TRUE(ends.empty()); // no chunk left
}

#endif

TEST(ScanSession, WithAQueueLimitTheWalkWaitsForTheOwnerAndStopStillEndsIt) {
    TempTree t;
    for (int i = 0; i < 3000; ++i)
        t.file(std::string("f").append(std::to_string(i)));
    const qsizetype limit = 2000;
    ScanSession session(0, {q(t.root())});
    session.set_queue_limit(limit);
    QSignalSpy finished(&session, &ScanSession::finished);
    session.start();
    // Nobody takes chunks: the walk stops short and waits instead of queueing everything.
    EXPECT_FALSE(finished.wait(300));
    EXPECT_TRUE(session.running());
    const std::uint64_t hits_while_waiting = session.progress().hits;
    EXPECT_LT(hits_while_waiting, 3000u);
    // What was queued while it waited. A hit is counted before its line is queued, and the
    // walk waits with the one it counted last: the first hits_while_waiting - 1 lines of all
    // that is taken. Once a chunk is taken the walk goes on, so the later ones hold more.
    ASSERT_GT(hits_while_waiting, 0u);
    const std::uint64_t queued_lines = hits_while_waiting - 1;
    qsizetype taken = 0, base = 0;
    std::uint64_t lines = 0;
    std::vector<int> ends;
    for (QString c = session.take_chunk(&ends); !c.isEmpty(); c = session.take_chunk(&ends)) {
        for (const int end : ends)
            if (lines < queued_lines) {
                ++lines;
                taken = base + end;
            }
        base += c.size();
    }
    EXPECT_EQ(lines, queued_lines);
    const qsizetype longest_line = q(t.root()).size() + 40;
    EXPECT_LE(taken, limit + longest_line);
    EXPECT_GT(taken, limit - longest_line);

    // Taking chunks lets it go on; Stop ends it at once even while it waits.
    EXPECT_TRUE(eventually([&] { return session.progress().hits > hits_while_waiting; }));
    QElapsedTimer clock;
    clock.start();
    session.stop();
    ASSERT_TRUE(finished.wait(2000));
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_TRUE(session.outcome().stopped);
    EXPECT_LT(session.outcome().hits, 3000u);
}

#ifndef _WIN32
// A listing that never returns, met by the walking thread itself (one thread) or by a lister:
// Stop has the session finish within a second with what it found, and letting go of the
// session does not wait for the stuck thread either.
TEST(ScanSession, StopFinishesWithinASecondWhileAListingHangsForGood) {
    TempTree t;
    t.dir("tree/a");
    for (int i = 0; i < 100; ++i)
        t.file("tree/a/f" + std::to_string(i));
    t.dir("tree/stuck/inside");
    testing::FuseMount fs(t.path("tree"), {"LATENCYFS_HANG=stuck", "LATENCYFS_DELAY_US=0"});
    ASSERT_TRUE(fs.mounted()) << "could not mount the test file system (FUSE)";
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        auto session = std::make_unique<ScanSession>(0, QStringList{q(fs.path())});
        session->set_threads(threads);
        QSignalSpy finished(session.get(), &ScanSession::finished);
        session->start();
        EXPECT_FALSE(finished.wait(400)) << "the walk did not come to the hung listing";
        QElapsedTimer clock;
        clock.start();
        session->stop();
        ASSERT_TRUE(finished.wait(2000));
        EXPECT_LT(clock.elapsed(), 1000);
        EXPECT_TRUE(session->outcome().stopped);
        EXPECT_GE(session->outcome().hits, 2u); // the top's entries at least
        EXPECT_TRUE(drain(*session).contains(q(fs.path() + "/stuck")));
        session.reset();
        EXPECT_LT(clock.elapsed(), 1000);
    }
}
#endif

TEST(ScanStatus, AFullResultsAreaIsToldWithHowManyLinesItShows) {
    ScanOutcome out;
    out.entries_checked = 3256172;
    out.hits = 3256172;
    out.elapsed_ms = 25400;
    struct Case {
        const char* name;
        QString text;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"progress", progress_text(1200, 1100),
         "Scanning: 1,200 entries checked, 1,100 long paths found so far"},
        {"progress_full", progress_text(2500000, 2400000, 2041334),
         "Scanning: 2,500,000 entries checked, 2,400,000 long paths found so far. The results "
         "area is full: it shows the first 2,041,334 of them."},
        {"outcome", outcome_text(out),
         "Scan complete: 3,256,172 entries checked, 3,256,172 long paths found in 25.4 s."},
        {"outcome_full", outcome_text(out, 2041334),
         "Scan complete: 3,256,172 entries checked, 3,256,172 long paths found in 25.4 s. The "
         "results area is full: it shows the first 2,041,334 of them."},
        {"outcome_full_none_shown", outcome_text(out, 0),
         "Scan complete: 3,256,172 entries checked, 3,256,172 long paths found in 25.4 s. The "
         "results area is full: it shows the first 0 of them."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, c.expected);
    }
}

TEST(ScanSession, StopEndsTheWalkAndKeepsWhatWasFound) {
    TempTree t;
    for (int i = 0; i < 100; ++i)
        t.file(std::string("f").append(std::to_string(i)));
    ScanSession session(0, {q(t.root())});
    QSignalSpy finished(&session, &ScanSession::finished);
    session.stop(); // before the first entry
    session.start();
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_TRUE(session.outcome().stopped);
    EXPECT_EQ(session.outcome().hits, 0u);
    EXPECT_TRUE(drain(session).isEmpty());
    EXPECT_TRUE(outcome_text(session.outcome()).startsWith("Scan stopped: 0 entries checked"));
}

// A session let go of while its walk runs (here waiting for the owner to take lines) stops
// the walk and joins its thread before it is gone: at once, with no thread left over and no
// `finished` delivered afterwards to an owner that no longer exists.
TEST(ScanSession, DestroyingARunningSessionStopsAndJoinsIt) {
    TempTree t;
    for (int i = 0; i < 2000; ++i)
        t.file(std::string("f").append(std::to_string(i)));
#ifndef _WIN32
    const int threads_before = testing::entries_in("/proc/self/task");
    ASSERT_GT(threads_before, 0);
#endif
    auto session =
        std::make_unique<ScanSession>(0, QStringList{q(t.root()), q(t.root()), q(t.root())});
    session->set_threads(1);
    session->set_queue_limit(2000); // the walk soon waits for lines to be taken
    int finished = 0;
    QObject receiver;
    QObject::connect(session.get(), &ScanSession::finished, &receiver, [&] { ++finished; });
    session->start();
    ASSERT_TRUE(eventually([&] { return session->progress().hits > 0; }));
    QTest::qWait(50);
    ASSERT_TRUE(session->running());
    EXPECT_LT(session->progress().hits, 6000u);
#ifndef _WIN32
    EXPECT_GT(testing::entries_in("/proc/self/task"), threads_before);
#endif

    QElapsedTimer clock;
    clock.start();
    session.reset();
    EXPECT_LT(clock.elapsed(), ScanSession::kGiveUpMs);
#ifndef _WIN32
    // Joined, not left behind (a thread left running is detached only after kGiveUpMs, which
    // the clock above rules out). A joined thread may still be listed for a moment while the
    // system reaps it, so the count is watched rather than read once.
    EXPECT_TRUE(
        eventually([&] { return testing::entries_in("/proc/self/task") == threads_before; }));
#endif
    QTest::qWait(ScanSession::kGiveUpMs + 100); // past any give-up timer the stop could start
    EXPECT_EQ(finished, 0);
}

} // namespace
} // namespace kestovar
