// An immutable, reference-counted byte buffer that can be shared and sliced without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quirn {

class Bytes {
public:
    Bytes() = default;

    // Takes ownership of the storage; no copy.
    static Bytes from(std::vector<std::uint8_t>&& storage) {
        auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(storage));
        return Bytes(owner, owner->data(), owner->size());
    }
    static Bytes from(std::string&& storage) {
        auto owner = std::make_shared<const std::string>(std::move(storage));
        return Bytes(owner, reinterpret_cast<const std::uint8_t*>(owner->data()), owner->size());
    }
    static Bytes copy_of(std::string_view s) { return from(std::string(s)); }
    // Takes shared storage whose first `size` bytes are the content (e.g. a buffer made without zero-filling).
    static Bytes adopt(std::shared_ptr<const std::uint8_t[]> storage, std::size_t size) {
        const std::uint8_t* data = storage.get();
        return Bytes(std::move(storage), data, size);
    }

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
    std::uint8_t operator[](std::size_t i) const { return data_[i]; }

    // A view of [offset, offset + len) sharing the same storage. Clamped to the buffer.
    Bytes slice(std::size_t offset, std::size_t len = static_cast<std::size_t>(-1)) const {
        if (offset > size_) offset = size_;
        if (len > size_ - offset) len = size_ - offset;
        return Bytes(owner_, data_ + offset, len);
    }

    // Whether two buffers share storage (for tests of zero-copy paths).
    bool shares_storage_with(const Bytes& other) const { return owner_ && owner_ == other.owner_; }

    friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

private:
    Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
        : owner_(std::move(owner)), data_(data), size_(size) {}

    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace quirn
