// The batch checker hands back exactly what checking each entry in turn gives, in the walk's
// order and with every operand's beginning in its place, whether batches close on their count
// of entries (short paths) or on their bytes (long ones).
#include "batch_checker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kestovar;
using namespace kestovar::check;

namespace {

NativeString native(const std::string& ascii) {
    return NativeString(ascii.begin(), ascii.end());
}

struct Transcript final : BatchChecker::Events {
    std::vector<std::string> lines;
    void begin_top(NativeView top) override { lines.push_back("top " + display_utf8(top)); }
    void hit(const Hit& hit) override {
        std::string line = "hit " + display_utf8(hit.path);
        for (const Breach& b : hit.breaches)
            line += " " + std::to_string(b.length) + ">" + std::to_string(b.limit);
        lines.push_back(line + " counted " + hit.counted_path);
    }
};

struct Shape {
    const char* name;
    std::size_t name_bytes; // of each entry's last name
    std::size_t entries;    // per operand
};

class BatchOrder : public ::testing::TestWithParam<Shape> {};

std::vector<std::string> transcript(const Shape& shape, const RuleSet& rules, bool threaded) {
    const std::vector<PathMap> maps;
    Transcript t;
    {
        BatchChecker checker(rules, maps, true, threaded, t);
        // Three operands, the middle one empty, the last the same folder as the first.
        for (const std::string top : {"/srv/a", "/srv/empty", "/srv/a"}) {
            checker.new_walk(native(top));
            if (top == "/srv/empty")
                continue;
            for (std::size_t i = 0; i < shape.entries; ++i) {
                // Lengths that go up and down, so that about every other one is a hit.
                const std::string name =
                    std::to_string(i) + std::string(shape.name_bytes + i % 7, 'x');
                checker.add(native(top + "/" + name),
                            i % 3 == 0 ? EntryKind::Directory : EntryKind::Other);
            }
        }
        checker.finish();
    }
    return t.lines;
}

TEST_P(BatchOrder, WorkersGiveWhatTheGivingThreadGivesAlone) {
    const Shape shape = GetParam();
    const RuleSet rules = RuleSet::threshold(7 + shape.name_bytes + 5); // "/srv/a/" is 7
    const std::vector<std::string> alone = transcript(shape, rules, false);
    std::size_t hits = 0;
    for (const std::string& line : alone)
        hits += line.rfind("hit ", 0) == 0;
    ASSERT_GT(hits, shape.entries / 2); // both operands have hits
    ASSERT_LT(hits, 2 * shape.entries);
    EXPECT_EQ(alone.front(), "top /srv/a");
    EXPECT_EQ(transcript(shape, rules, true), alone);
}

// 4,096 entries close a batch of short paths; 256 KiB of paths one of long paths, after some
// 80 entries; the numbers of entries fall in the middle of a batch.
INSTANTIATE_TEST_SUITE_P(Batches, BatchOrder,
                         ::testing::Values(Shape{"short_paths", 8, 3 * BatchChecker::kBatch + 17},
                                           Shape{"long_paths", 3000, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
