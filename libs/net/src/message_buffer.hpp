// The read buffer of the WebSocket connection's reader (websocket.cpp), on storage from the transfer pieces' pool.
#pragma once

#include "quirn/base/bytes.hpp"
#include "quirn/net/chunk_pool.hpp"

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace quirn::websocket {

// The read buffer of a connection's reader (a dynamic buffer for Beast). A large message keeps the storage it was
// read into: take() hands it over as the message's bytes and the next message gets new storage from the pool, so the
// message is not copied once more. A small one is copied out into storage of its own size, and the buffer keeps its
// storage for the next message (a small message never holds a large piece while it waits in a queue).
class MessageBuffer {
public:
    using const_buffers_type = boost::asio::const_buffer;
    using mutable_buffers_type = boost::asio::mutable_buffer;

    std::size_t size() const { return size_; }
    std::size_t max_size() const { return std::numeric_limits<std::size_t>::max() / 2; }
    std::size_t capacity() const { return capacity_; }
    const_buffers_type data() const { return {storage_.get(), size_}; }
    mutable_buffers_type data() { return {storage_.get(), size_}; }

    mutable_buffers_type prepare(std::size_t n) {
        if (n > max_size() - size_) throw std::length_error("websocket message buffer too large");
        if (size_ + n > capacity_) grow(size_ + n);
        return {storage_.get() + size_, n};
    }
    void commit(std::size_t n) { size_ += std::min(n, capacity_ - size_); }
    // Storage grows to at most `most` bytes (or to what one prepare needs, when that is more).
    void limit_growth(std::size_t most) { most_ = most; }
    void consume(std::size_t n) {
        n = std::min(n, size_);
        if (n < size_) std::memmove(storage_.get(), storage_.get() + n, size_ - n);
        size_ -= n;
    }

    // Empty, with room for a message of the pooled size (so a whole frame of that size is one read).
    void clear() {
        size_ = 0;
        if (capacity_ > kKeepReadBuffer) {
            storage_.reset();
            capacity_ = 0;
        }
        if (capacity_ == 0) grow(chunk_pool::kPooledSize);
    }

    // The content as the bytes of one message; the buffer is empty afterwards.
    Bytes take() {
        const std::size_t n = size_;
        size_ = 0;
        if (n < chunk_pool::kPooledSize / 4) {
            auto copy = chunk_pool::take(n);
            if (n > 0) std::memcpy(copy.get(), storage_.get(), n);
            return Bytes::adopt(std::move(copy), n);
        }
        capacity_ = 0;
        return Bytes::adopt(std::move(storage_), n);
    }

    // A copy of the first `n` bytes (at most the content's).
    Bytes copy_front(std::size_t n) const {
        n = std::min(n, size_);
        return Bytes::from(std::vector<std::uint8_t>(storage_.get(), storage_.get() + n));
    }

private:
    // The storage kept between messages.
    static constexpr std::size_t kKeepReadBuffer = 1u << 20;

    void grow(std::size_t need) {
        const std::size_t cap = std::max(need, std::min(std::max(chunk_pool::kPooledSize, capacity_ * 2), most_));
        auto bigger = chunk_pool::take(cap);
        if (size_ > 0) std::memcpy(bigger.get(), storage_.get(), size_);
        storage_ = std::move(bigger);
        capacity_ = cap;
    }

    std::shared_ptr<std::uint8_t[]> storage_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    std::size_t most_ = std::numeric_limits<std::size_t>::max();
};

}  // namespace quirn::websocket
