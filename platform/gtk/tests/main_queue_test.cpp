/*
 * Tests MainQueue against a private GMainContext that is iterated on the test thread. It covers
 * delivery from many threads in per-thread order on the owning thread, and deferral of posts made
 * inside a closure. It also covers dropping queued and later closures after close(), and survival
 * of a throwing closure.
 */
#include "main_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace quirn::shell {
namespace {

class MainQueueTest : public testing::Test {
protected:
    MainQueueTest() : context_(g_main_context_new()), queue_(std::make_unique<MainQueue>(context_)) {}
    ~MainQueueTest() override {
        // The queue is destroyed first, while the context it attached sources to still exists.
        queue_.reset();
        g_main_context_unref(context_);
    }

    // Runs the context on this thread until `done` holds.
    template <class Pred>
    void run_until(Pred done) {
        while (!done()) g_main_context_iteration(context_, TRUE);
    }

    GMainContext* context_;
    std::unique_ptr<MainQueue> queue_;
};

TEST_F(MainQueueTest, ClosuresFromManyThreadsRunOnceInPostingOrderOnTheContextThread) {
    constexpr int threads = 4;
    constexpr int per_thread = 500;
    const auto owner = std::this_thread::get_id();
    std::vector<std::vector<int>> seen(threads);  // touched on the context thread only
    std::atomic<bool> wrong_thread{false};
    int total = 0;

    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                ASSERT_TRUE(queue_->post([&, t, i] {
                    if (std::this_thread::get_id() != owner) wrong_thread = true;
                    seen[t].push_back(i);
                    ++total;
                }));
            }
        });
    }
    // Blocks on the context until all 2000 closures (4 × 500) have run. total needs no atomic
    // because only the context thread changes it.
    run_until([&] { return total == threads * per_thread; });
    for (auto& p : posters) p.join();

    EXPECT_FALSE(wrong_thread);
    // Only the order within each thread is checked, since posts from different threads interleave
    // freely.
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(per_thread));
        for (int i = 0; i < per_thread; ++i) EXPECT_EQ(seen[t][i], i);
    }
}

TEST_F(MainQueueTest, PostFromTheContextThreadRunsLaterNotInside) {
    int ran = 0;
    queue_->post([&] {
        queue_->post([&] { ran = 2; });
        EXPECT_EQ(ran, 0);  // the inner closure has not run inside post()
        ran = 1;
    });
    EXPECT_EQ(ran, 0);
    run_until([&] { return ran == 2; });
}

TEST_F(MainQueueTest, ClosedQueueDropsQueuedAndLaterClosuresWithoutRunningThem) {
    auto token = std::make_shared<int>(0);
    bool ran = false;
    queue_->post([&ran, token] { ran = true; });
    // The queued closure holds one copy of token, so use_count tracks its lifetime: 2 while it is
    // queued, 1 once close() has destroyed it.
    EXPECT_EQ(token.use_count(), 2);
    queue_->close();
    EXPECT_EQ(token.use_count(), 1);  // destroyed by close()
    EXPECT_FALSE(queue_->post([&ran, token] { ran = true; }));
    EXPECT_EQ(token.use_count(), 1);
    // Non-blocking iterations drain whatever is pending, which shows that no attached source
    // remains to run the dropped closure.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    EXPECT_FALSE(ran);
}

TEST_F(MainQueueTest, AThrowingClosureDoesNotStopTheOthers) {
    int ran = 0;
    queue_->post([] { throw std::runtime_error("boom"); });
    queue_->post([&] { ++ran; });
    run_until([&] { return ran == 1; });
    // A post after the throwing batch still runs, so the failure left the queue usable with a
    // fresh source.
    queue_->post([&] { ++ran; });
    run_until([&] { return ran == 2; });
}

}  // namespace
}  // namespace quirn::shell
