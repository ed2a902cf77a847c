// The heap a test process holds, for tests that show memory stays flat under load.
//
// live_heap_bytes() counts the bytes of live allocations. Under ASan or TSan that is the sanitizer allocator's own
// count: freed memory waits in the sanitizer's quarantine for a while, so the resident set says little there.
// Otherwise it is glibc's: bytes in use in the arenas (uordblks) plus those in blocks of their own (hblkhd, the large
// allocations glibc maps one by one). Both count every thread of the process, stand-ins run in it included.
//
//   HeapPeak peak;                        // samples from a thread of its own until it goes
//   ... the transfer ...
//   EXPECT_LE(peak.peak() - peak.start(), kCeiling);
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUIRN_TEST_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUIRN_TEST_SANITIZER_HEAP 1
#endif
#endif

#ifdef QUIRN_TEST_SANITIZER_HEAP
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// GCC links the sanitizer runtimes but does not ship their interface headers.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
#else
#include <malloc.h>
#endif

namespace quirn::test {

inline std::size_t live_heap_bytes() {
#ifdef QUIRN_TEST_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// The most live heap seen from its start on: sampled every `period` by a thread of its own, and whenever a test
// calls sample() (at each step of a transfer, so a short peak between two samples of the thread is seen as well).
class HeapPeak {
public:
    explicit HeapPeak(std::chrono::microseconds period = std::chrono::microseconds(500))
        : start_(live_heap_bytes()), peak_(start_), thread_([this, period] { run(period); }) {}
    HeapPeak(const HeapPeak&) = delete;
    HeapPeak& operator=(const HeapPeak&) = delete;
    ~HeapPeak() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    // Samples now; the live heap.
    std::size_t sample() {
        const std::size_t now = live_heap_bytes();
        std::size_t seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        return now;
    }
    std::size_t start() const { return start_; }
    std::size_t peak() const { return peak_.load(); }
    // The peak above the start (0 when the heap never grew).
    std::size_t peak_growth() const { return peak() - std::min(peak(), start_); }
    // The live heap above the start right now.
    std::size_t growth() {
        const std::size_t now = sample();
        return now - std::min(now, start_);
    }

private:
    void run(std::chrono::microseconds period) {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            lock.unlock();
            sample();
            lock.lock();
            cv_.wait_for(lock, period, [this] { return stop_; });
        }
    }

    const std::size_t start_;
    std::atomic<std::size_t> peak_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace quirn::test
