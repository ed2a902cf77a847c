// Places the end of an execution context inside another thread's completion of a wait into it: after that thread
// posted the completion and before it lets go of what it held of the context (its copy of the executor, the work).
//
//   test::EndInsidePass end;                  // holds the first completion from another thread than `runner`
//   end.set_runner(runner.get_id());
//   ... another thread completes a wait into the context ...
//   ASSERT_TRUE(end.wait_posted());
//   io.reset();                               // the end: it waits for the held pass, which then goes on
//   end.context_gone();
//   EXPECT_TRUE(end.held_into_the_end());
//
// The held thread goes on once the end waits for its pass; without the pass it goes on only after the end has
// finished (held_into_the_end() then fails, and a release that reaches the ended context shows under
// AddressSanitizer). One at a time per process.
//
// `OneThreadContext` is the context such tests end: an io_context run by one thread of its own, stopped and then
// destroyed (stop() alone leaves it standing, with what is queued on it).
#pragma once

#include "quirn/base/async/detail/completion_gate.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace quirn::test {

// An io_context run by one thread of its own, ended by the test (or when it goes).
struct OneThreadContext {
    static constexpr std::chrono::seconds kBound{10};

    OneThreadContext() = default;
    OneThreadContext(const OneThreadContext&) = delete;
    OneThreadContext& operator=(const OneThreadContext&) = delete;
    ~OneThreadContext() { end(); }

    boost::asio::any_io_executor executor() { return io->get_executor(); }
    // Waits until the handlers queued on the context so far have run (its one thread runs them in turn): a coroutine
    // that parks within the handler running now has parked by then.
    ::testing::AssertionResult settled() {
        auto done = std::make_shared<std::atomic<bool>>(false);
        boost::asio::post(*io, [done] { *done = true; });
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (!done->load()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return ::testing::AssertionFailure()
                       << "the handlers queued so far did not run within " << kBound.count() << " s";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return ::testing::AssertionSuccess();
    }
    // Its thread stopped: what is queued on the context stays there, unrun, until the end.
    void stop() {
        if (!io) return;
        guard.reset();
        io->stop();
        if (runner.joinable()) runner.join();
    }
    // Its thread stopped first, then the context itself.
    void end() {
        if (!io) return;
        stop();
        io.reset();
    }

    std::optional<boost::asio::io_context> io{std::in_place, 1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{io->get_executor()};
    std::thread runner{[this] { io->run(); }};
};

class EndInsidePass {
public:
    static constexpr std::chrono::seconds kBound{10};

    EndInsidePass() {
        current().store(this);
        async::detail::CompletionGate::set_after_post_for_tests(&hold);
    }
    EndInsidePass(const EndInsidePass&) = delete;
    EndInsidePass& operator=(const EndInsidePass&) = delete;
    ~EndInsidePass() {
        async::detail::CompletionGate::set_after_post_for_tests(nullptr);
        current().store(nullptr);
    }

    // Completions on this thread (the context's own) pass unheld.
    void set_runner(std::thread::id runner) {
        std::lock_guard lock(mutex_);
        runner_ = runner;
    }

    // Waits until another thread has posted a completion and is held.
    ::testing::AssertionResult wait_posted() {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (posted_) return ::testing::AssertionSuccess();
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return ::testing::AssertionFailure() << "no completion from another thread within " << kBound.count()
                                                     << " s";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The context's end has finished.
    void context_gone() {
        std::lock_guard lock(mutex_);
        gone_ = true;
    }

    // Whether the held thread went on because the end waited for its pass: not because the end had finished
    // without waiting, nor because it gave up waiting for the end.
    ::testing::AssertionResult held_into_the_end() const {
        std::lock_guard lock(mutex_);
        if (!posted_) return ::testing::AssertionFailure() << "no completion was held";
        if (timed_out_) return ::testing::AssertionFailure() << "the end never began while the pass was held";
        if (!end_waited_) return ::testing::AssertionFailure() << "the end finished without waiting for the pass";
        return ::testing::AssertionSuccess();
    }

private:
    static std::atomic<EndInsidePass*>& current() {
        static std::atomic<EndInsidePass*> c{nullptr};
        return c;
    }

    static void hold(const async::detail::CompletionGate& gate) {
        EndInsidePass* self = current().load();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            if (std::this_thread::get_id() == self->runner_ || self->posted_) return;
            self->posted_ = true;
        }
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        for (;;) {
            {
                std::lock_guard lock(self->mutex_);
                if (gate.end_waits()) {
                    self->end_waited_ = true;
                    return;
                }
                if (self->gone_) return;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                std::lock_guard lock(self->mutex_);
                self->timed_out_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    mutable std::mutex mutex_;
    std::thread::id runner_;
    bool posted_ = false;
    bool gone_ = false;
    bool end_waited_ = false;
    bool timed_out_ = false;
};

}  // namespace quirn::test
