#include "fixture_tree.h"
#include "result_lines.h"
#include "scan_session.h"
#include "scan_status.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace kestovar {
namespace {

using testing::TempTree;

QString q(const std::string& s) {
    return QString::fromStdString(s);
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

TEST(ScanSession, DestroyingARunningSessionStopsAndJoinsIt) {
    TempTree t;
    for (int i = 0; i < 2000; ++i)
        t.file(std::string("f").append(std::to_string(i)));
    auto session =
        std::make_unique<ScanSession>(0, QStringList{q(t.root()), q(t.root()), q(t.root())});
    session->start();
    session.reset(); // must neither hang nor touch freed memory
    SUCCEED();
}

} // namespace
} // namespace kestovar
