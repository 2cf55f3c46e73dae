/*
 * Builds Bytes values by pairing an owner_ that keeps storage alive with a data_ and size_ that
 * point into it. Slices share that owner instead of copying. An empty result holds no owner, so it
 * keeps nothing alive.
 */
#include "util/bytes.hpp"

#include <algorithm>

namespace corvane::util {

Bytes::Bytes(std::vector<std::uint8_t> owned) {
    if (owned.empty()) return;
    auto holder = std::make_shared<const std::vector<std::uint8_t>>(std::move(owned));
    data_ = holder->data();
    size_ = holder->size();
    owner_ = std::move(holder);
}

Bytes Bytes::copy_from(std::span<const std::uint8_t> data) {
    return Bytes(std::vector<std::uint8_t>(data.begin(), data.end()));
}

Bytes Bytes::copy_from(std::string_view data) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    return Bytes(std::vector<std::uint8_t>(p, p + data.size()));
}

Bytes Bytes::from_string(std::string owned) {
    if (owned.empty()) return {};
    // The pointer is taken only after the move: a short string may keep its characters inside the
    // object itself, so an earlier pointer would dangle.
    auto holder = std::make_shared<const std::string>(std::move(owned));
    Bytes b;
    b.data_ = reinterpret_cast<const std::uint8_t*>(holder->data());
    b.size_ = holder->size();
    b.owner_ = std::move(holder);
    return b;
}

Bytes Bytes::with_owner(std::shared_ptr<const void> owner, std::span<const std::uint8_t> data) {
    Bytes b;
    if (data.empty()) return b;
    b.data_ = data.data();
    b.size_ = data.size();
    b.owner_ = std::move(owner);
    return b;
}

Bytes Bytes::slice(std::size_t offset, std::size_t length) const {
    Bytes b;
    // Clamping offset first keeps size_ - offset from wrapping; with 10 bytes, slice(8, 5) gives
    // the last 2.
    offset = std::min(offset, size_);
    length = std::min(length, size_ - offset);
    if (length == 0) return b;
    b.owner_ = owner_;
    b.data_ = data_ + offset;
    b.size_ = length;
    return b;
}

}  // namespace corvane::util
