#include "stop_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace kestovar {
namespace {

TEST(StopSource, WakesEverySubscriberOnceAndLateOnesAtOnce) {
    StopSource stop;
    int first = 0, second = 0, gone = 0, late = 0;
    auto a = stop.subscribe([&] { ++first; });
    auto b = stop.subscribe([&] { ++second; });
    {
        auto c = stop.subscribe([&] { ++gone; });
    } // let go before the stop: never called
    EXPECT_FALSE(stop.stop_requested());
    stop.request_stop();
    EXPECT_TRUE(stop.stop_requested());
    EXPECT_TRUE(stop.flag().load());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(gone, 0);
    auto d = stop.subscribe([&] { ++late; });
    EXPECT_EQ(late, 1);
    b.reset();
    stop.request_stop(); // a second request wakes those still subscribed again, harmlessly
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 1);
}

// A subscription let go on one thread while another requests the stop: the waker never runs
// on an object that is gone (run under ThreadSanitizer or valgrind to see a fault).
TEST(StopSource, LettingGoRacesSafelyWithAStop) {
    for (int round = 0; round < 200; ++round) {
        StopSource stop;
        auto counter = std::make_unique<std::atomic<int>>(0);
        auto sub = stop.subscribe([p = counter.get()] { p->fetch_add(1); });
        std::thread t([&] { stop.request_stop(); });
        sub.reset();
        counter.reset();
        t.join();
        EXPECT_TRUE(stop.stop_requested());
    }
}

} // namespace
} // namespace kestovar
