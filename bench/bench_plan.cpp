// The plan engine alone: the hits of a walk fed to PlanBuilder in walk order, timed apart from
// the walk, with the bytes it holds. Not a test; it prints figures.
//   bench_plan TREE THRESHOLD
#include "plan.h"
#include "proc_status.h"
#include "walk.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace kestovar;
using namespace kestovar::check;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The walk's hits, each timed into the builder (or not, for the walk alone).
class Feed final : public WalkVisitor {
  public:
    Feed(PlanBuilder* plan, std::uint64_t threshold) : plan_(plan), threshold_(threshold) {}
    void hit(NativeView path, std::uint64_t length, EntryKind) override {
        ++hits;
        if (!plan_)
            return;
        over_[0] = length - threshold_;
        plan_->add(path, over_, false);
    }
    void unreadable(NativeView, const SysError&) override {}
    std::uint64_t hits = 0;

  private:
    PlanBuilder* plan_;
    std::uint64_t threshold_;
    std::uint64_t over_[1] = {0};
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_plan TREE THRESHOLD\n");
        return 2;
    }
    const NativeString tree = argv[1];
    const std::uint64_t threshold = std::stoull(argv[2]);

    for (int round = 0; round < 3; ++round) {
        Feed alone(nullptr, threshold);
        Walker plain(threshold, alone);
        auto t = Clock::now();
        plain.walk(tree);
        const double walk_s = since(t);

        PlanBuilder builder({{"", Measure{Unit::CodePoints, false}}});
        Feed fed(&builder, threshold);
        Walker walker(threshold, fed);
        reset_peak_rss();
        const long before_kb = proc_status_kb("VmRSS:");
        t = Clock::now();
        builder.begin_top(tree);
        walker.walk(tree);
        const double walk_plan_s = since(t);
        const std::size_t held = builder.memory_bytes();
        t = Clock::now();
        const std::vector<PlanFolder> plan = builder.finish();
        const double finish_s = since(t);
        std::string text;
        t = Clock::now();
        append_plan_text(text, builder.rules(), plan, "\n");
        const double text_s = since(t);
        std::printf("hits %llu, folders %zu: walk %.3fs; walk with plan %.3fs; ranking %.3fs; "
                    "text %.3fs (%zu bytes); held while walking %.1f MB; peak extra RSS %.1f MB\n",
                    static_cast<unsigned long long>(fed.hits), plan.size(), walk_s, walk_plan_s,
                    finish_s, text_s, text.size(), double(held) / 1e6,
                    double(proc_status_kb("VmHWM:") - before_kb) / 1e3);
    }
    return 0;
}
