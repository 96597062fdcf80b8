// Times the walk alone with a chosen number of listing threads, with the display text of every
// hit made as the window's scan makes it.
// bench_walk TREE THRESHOLD [THREADS]  (THREADS 0 or absent: as many as the machine gives)
//   TREE may be @FILE: the folder operands listed in FILE, one a line, walked by one walker.
//   ->  "walk_seconds=S threads=T hits=H entries=E chars=C ... walker_cpu=W" (W: the walking
//        thread's own CPU seconds)
#include "walk.h"

#include <chrono>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Shown final : kestovar::WalkVisitor {
    std::u16string text;
    unsigned long long chars = 0;
    unsigned long long failed = 0;
    void hit(kestovar::NativeView path, std::uint64_t, kestovar::EntryKind) override {
        text.clear();
        kestovar::append_display_text(text, path);
        chars += text.size();
    }
    void unreadable(kestovar::NativeView, const kestovar::SysError&) override { ++failed; }
};

} // namespace

int main(int argc, char* argv[]) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: bench_walk TREE THRESHOLD [THREADS [AHEAD_FLOOR_US]]\n");
        return 2;
    }
    const std::uint64_t threshold = std::strtoull(argv[2], nullptr, 10);
    const unsigned threads = argc >= 4 ? static_cast<unsigned>(std::atoi(argv[3])) : 0;
    Shown shown;
    kestovar::Walker walker(threshold, shown);
    walker.set_threads(threads);
    if (argc == 5)
        walker.set_ahead_floor(std::chrono::microseconds(std::atoi(argv[4])));
    std::vector<std::string> tops;
    if (argv[1][0] == '@') {
        std::ifstream in(argv[1] + 1);
        for (std::string line; std::getline(in, line);)
            tops.push_back(line);
    } else {
        tops.emplace_back(argv[1]);
    }
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& top : tops)
        walker.walk(top);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The walking thread's own time: what the listers cannot take off it.
    // Its waits (it slept) and its losses of the core to other threads (it was preempted):
    // where the rest of walk_seconds went.
    double walker_cpu = 0;
    long waits = 0, preempted = 0;
#ifndef _WIN32
    rusage ru{};
    if (::getrusage(RUSAGE_THREAD, &ru) == 0) {
        walker_cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        waits = ru.ru_nvcsw;
        preempted = ru.ru_nivcsw;
    }
#endif
    std::printf("walk_seconds=%.6f threads=%u hits=%llu entries=%llu chars=%llu unreadable=%llu "
                "lookahead_peak_mb=%.1f listed_ahead=%llu walker_cpu=%.3f walker_waits=%ld "
                "walker_preempted=%ld\n",
                seconds, threads ? threads : kestovar::Walker::machine_threads(),
                static_cast<unsigned long long>(walker.hits()),
                static_cast<unsigned long long>(walker.entries_checked()), shown.chars,
                shown.failed, static_cast<double>(walker.peak_lookahead_bytes()) / (1 << 20),
                static_cast<unsigned long long>(walker.folders_listed_ahead()), walker_cpu, waits,
                preempted);
    return 0;
}
