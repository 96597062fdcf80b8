// The stage that marks a run's hits against an earlier list on workers: whatever the threads
// and however far the list's reading lags, the hits come back on the giving thread, in the
// order given, boundaries in their places, each with what it carried and with the mark that
// looking each up in turn gives (a path listed twice matches its first two hits only).
#include "baseline_stage.h"

#include <gtest/gtest.h>

#include <QString>

#include <string>
#include <thread>
#include <vector>

namespace kestovar {
namespace {

NativeString native(const std::string& utf8) {
    return native_from_utf16(QString::fromStdString(utf8).toStdU16String());
}

std::string path_of(int i) {
    return "/srv/share/projects-" + std::to_string(i % 53) + "/" +
           std::string(40 + i % 70, static_cast<char>('a' + i % 26)) + "/file-" +
           std::to_string(i) + ".txt";
}

// The earlier list: paths 0 to 5999, but not those divisible by 7, and those divisible by 5
// listed twice.
std::string earlier_list() {
    std::string text = "path,length\n";
    for (int i = 0; i < 6000; ++i) {
        if (i % 7 == 0)
            continue;
        for (int k = 0; k < (i % 5 == 0 ? 2 : 1); ++k)
            text += path_of(i) + ",9\n";
    }
    return text;
}

// What the walk gives: a boundary every 1500 hits; paths 0 to 7999 (the last 2000 new), and
// each path divisible by 3 given three times over, so that some use up both their lines and
// find none left.
struct Given {
    bool top = false;
    NativeString path;
    std::uint64_t length = 0;
};

std::vector<Given> walk_events() {
    std::vector<Given> out;
    int hits = 0;
    for (int i = 0; i < 8000; ++i) {
        for (int k = 0; k < (i % 3 == 0 ? 3 : 1); ++k) {
            if (hits++ % 1500 == 0)
                out.push_back({true, native("/srv/top-" + std::to_string(hits)), 0});
            out.push_back({false, native(path_of(i)), static_cast<std::uint64_t>(i)});
        }
    }
    return out;
}

std::string line_of(bool top, NativeView path, const char* mark, std::uint64_t length,
                    const std::string& counted) {
    return std::string(top ? "top " : mark) + display_utf8(path) + " " + std::to_string(length) +
           " " + counted;
}

// The reference: each hit looked up in turn with Baseline::seen().
std::vector<std::string> expected_lines(const std::vector<Given>& given) {
    Baseline b;
    std::string error;
    EXPECT_TRUE(b.parse(earlier_list(), error)) << error;
    std::vector<std::string> out;
    for (const Given& g : given)
        out.push_back(g.top ? line_of(true, g.path, "", 0, "")
                            : line_of(false, g.path, b.seen(g.path) ? "old " : "new ", g.length,
                                      "c" + std::to_string(g.length)));
    return out;
}

class Recorder final : public BaselineStage::Events {
  public:
    void marked_top(NativeView top) override {
        on_giver_ &= std::this_thread::get_id() == giver_;
        lines.push_back(line_of(true, top, "", 0, ""));
    }
    void marked_hit(const check::Hit& hit, bool before) override {
        on_giver_ &= std::this_thread::get_id() == giver_;
        lines.push_back(line_of(false, hit.path, before ? "old " : "new ",
                                hit.breaches.size() == 1 ? hit.breaches[0].length : 999999,
                                hit.counted_path));
    }
    bool on_giver() const { return on_giver_; }
    std::vector<std::string> lines;

  private:
    std::thread::id giver_ = std::this_thread::get_id();
    bool on_giver_ = true;
};

void give(BaselineStage& stage, const Given& g, check::Hit& hit) {
    if (g.top) {
        stage.begin_top(g.path);
        return;
    }
    hit.path = g.path;
    hit.breaches.assign(1, check::Breach{nullptr, g.length, 0, g.length, {}});
    hit.counted_path = "c" + std::to_string(g.length);
    stage.hit(hit);
}

TEST(BaselineStage, MarksAreThoseOfEachHitLookedUpInTurnAndComeInTheWalksOrder) {
    const std::vector<Given> given = walk_events();
    const std::vector<std::string> expected = expected_lines(given);
    for (const bool threaded : {true, false}) {
        // The list read before the first hit, or still being read for the first third of them.
        for (const bool lagging : {false, true}) {
            SCOPED_TRACE(std::string(threaded ? "workers" : "no workers") +
                         (lagging ? ", list read late" : ", list read first"));
            Baseline b;
            std::string error;
            ASSERT_TRUE(b.parse(earlier_list(), error)) << error;
            bool reading = lagging;
            int waits = 0;
            Recorder recorder;
            {
                BaselineStage stage(
                    b, [&] { return reading; },
                    [&] {
                        ++waits;
                        return true;
                    },
                    threaded, recorder);
                check::Hit hit;
                for (std::size_t i = 0; i < given.size(); ++i) {
                    if (i == given.size() / 3 && lagging) {
                        // Nothing is handed on while the list is read, within the budget,
                        // and the walk has not waited for it.
                        EXPECT_TRUE(recorder.lines.empty());
                        EXPECT_EQ(waits, 0);
                        reading = false;
                    }
                    give(stage, given[i], hit);
                }
                stage.finish();
                EXPECT_FALSE(stage.dropped());
            }
            EXPECT_TRUE(recorder.on_giver());
            ASSERT_EQ(recorder.lines.size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i)
                ASSERT_EQ(recorder.lines[i], expected[i]) << "event " << i;
        }
    }
}

TEST(BaselineStage, TheWalkWaitsForTheListOnlyOnceTheHitsHeldPassTheBudget) {
    for (const bool threaded : {true, false}) {
        SCOPED_TRACE(threaded ? "workers" : "no workers");
        Baseline b;
        std::string error;
        ASSERT_TRUE(b.parse(earlier_list(), error)) << error;
        bool reading = true;
        Recorder recorder;
        BaselineStage stage(
            b, [&] { return reading; },
            [&] {
                reading = false; // as the joined reader has ended
                return true;
            },
            threaded, recorder);
        check::Hit hit;
        const std::string name(400, 'x');
        std::size_t held = 0, given = 0;
        while (held + name.size() < BaselineStage::kHeldBytes / sizeof(NativeChar)) {
            give(stage, {false, native("/" + name + std::to_string(given)), given}, hit);
            held += name.size() + 8;
            ++given;
        }
        EXPECT_TRUE(reading);
        EXPECT_TRUE(recorder.lines.empty());
        // Far past the budget: the walk has waited for the list, and hits have come.
        for (int i = 0; i < 2000; ++i, ++given)
            give(stage, {false, native("/" + name + std::to_string(given)), given}, hit);
        EXPECT_FALSE(reading);
        EXPECT_GT(recorder.lines.size(), 0u);
        stage.finish();
        EXPECT_EQ(recorder.lines.size(), given);
    }
}

TEST(BaselineStage, AListThatCannotBeReadHandsOnNothing) {
    for (const bool threaded : {true, false}) {
        SCOPED_TRACE(threaded ? "workers" : "no workers");
        Baseline b;
        bool reading = true;
        Recorder recorder;
        BaselineStage stage(
            b, [&] { return reading; },
            [&] {
                reading = false;
                return false;
            },
            threaded, recorder);
        check::Hit hit;
        const std::vector<Given> given = walk_events();
        for (std::size_t i = 0; i < given.size(); ++i) {
            if (i == 100)
                reading = false; // the reader has given up
            give(stage, given[i], hit);
        }
        stage.finish();
        EXPECT_TRUE(stage.dropped());
        EXPECT_TRUE(recorder.lines.empty());
    }
}

} // namespace
} // namespace kestovar
