/*
 * Holds received bytes between begin_ and end_ in one block that grows on demand up to cap_.
 * Writers take room from prepare() and then commit what they filled, while consume() advances the
 * front. Blocks of exactly kMinRoom are recycled through a per-thread list.
 */
#include "engine/read_buffer.hpp"

#include <algorithm>
#include <cstring>

#include "engine/free_list.hpp"

namespace corvane::engine {

namespace {
// Enough for the connections of one thread that read at the same moment.
using Blocks = ThreadFreeList<std::unique_ptr<char[]>, 64>;
}  // namespace

ReadBuffer::~ReadBuffer() { drop_storage(); }

void ReadBuffer::drop_storage() noexcept {
    // The list does not record sizes, and reallocate() takes any block from it as kMinRoom bytes,
    // so no other size may be given.
    if (capacity_ == kMinRoom) Blocks::give(std::move(data_));
    data_.reset();
    capacity_ = 0;
}

void ReadBuffer::consume(std::size_t n) noexcept {
    begin_ += std::min(n, size());
    if (begin_ == end_) begin_ = end_ = 0;
}

void ReadBuffer::reallocate(std::size_t capacity) {
    std::unique_ptr<char[]> fresh;
    if (capacity == kMinRoom) fresh = Blocks::take();
    // make_unique_for_overwrite: no value-initialisation of bytes a read overwrites.
    if (!fresh) fresh = std::make_unique_for_overwrite<char[]>(capacity);
    // The unread bytes must be copied before drop_storage() gives the old block away.
    if (size() > 0) std::memcpy(fresh.get(), data_.get() + begin_, size());
    end_ -= begin_;
    begin_ = 0;
    drop_storage();
    data_ = std::move(fresh);
    capacity_ = capacity;
}

std::span<char> ReadBuffer::prepare() {
    if (capacity_ - end_ < kMinRoom) {
        // Sliding the unread bytes to the front comes first, as it may free enough room to avoid a
        // larger block; the ranges can overlap, hence memmove.
        if (begin_ > 0) {
            std::memmove(data_.get(), data_.get() + begin_, size());
            end_ -= begin_;
            begin_ = 0;
        }
        if (capacity_ - end_ < kMinRoom && capacity_ < cap_)
            reallocate(std::min(cap_, std::max(capacity_ * 2, end_ + kMinRoom)));
    }
    return {data_.get() + end_, capacity_ - end_};
}

std::size_t ReadBuffer::append(std::string_view bytes) {
    std::size_t taken = 0;
    while (taken < bytes.size() && !full()) {
        auto room = prepare();
        if (room.empty()) break;
        const std::size_t n = std::min({room.size(), bytes.size() - taken, cap_ - size()});
        std::memcpy(room.data(), bytes.data() + taken, n);
        commit(n);
        taken += n;
    }
    // Less than bytes.size() when the buffer filled up, so the caller must keep the remainder.
    return taken;
}

void ReadBuffer::release() noexcept {
    if (!empty()) return;
    drop_storage();
    begin_ = end_ = 0;
}

}  // namespace corvane::engine
