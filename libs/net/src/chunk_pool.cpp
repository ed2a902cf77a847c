#include "quirn/net/chunk_pool.hpp"

#include <mutex>
#include <vector>

namespace quirn::chunk_pool {

namespace {

// At most this many idle buffers are kept (about 2 MiB); more go back to the allocator.
constexpr std::size_t kMaxIdle = 32;

class Pool {
public:
    std::uint8_t* get() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                std::uint8_t* p = idle_.back();
                idle_.pop_back();
                return p;
            }
        }
        return new std::uint8_t[kPooledSize];
    }

    void put(std::uint8_t* p) {
        {
            std::lock_guard lock(mutex_);
            if (idle_.size() < kMaxIdle) {
                idle_.push_back(p);
                return;
            }
        }
        delete[] p;
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return idle_.size();
    }

private:
    std::mutex mutex_;
    std::vector<std::uint8_t*> idle_;
};

// Never destroyed: buffers may be released while the process ends.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

}  // namespace

std::shared_ptr<std::uint8_t[]> take(std::size_t size) {
    if (size > kPooledSize || size < kPooledSize / 4) return std::make_shared_for_overwrite<std::uint8_t[]>(size);
    return std::shared_ptr<std::uint8_t[]>(pool().get(), [](std::uint8_t* p) { pool().put(p); });
}

std::size_t idle_buffers() { return pool().size(); }

}  // namespace quirn::chunk_pool
