#pragma once
// Bytes: a shared immutable byte buffer. Copies share one allocation; a slice of a
// Bytes shares it too. Made from an owned vector (moved in, no copy) or by copying.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::util {

class Bytes {
public:
    Bytes() = default;
    // Takes ownership of the vector's storage.
    explicit Bytes(std::vector<std::uint8_t> owned);
    static Bytes copy_from(std::span<const std::uint8_t> data);
    static Bytes copy_from(std::string_view data);
    static Bytes from_string(std::string owned);
    // A view of `data`, which `owner` keeps alive (and with it whatever else it holds).
    static Bytes with_owner(std::shared_ptr<const void> owner, std::span<const std::uint8_t> data);

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(data_), size_};
    }
    std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
    const std::uint8_t* begin() const noexcept { return data_; }
    const std::uint8_t* end() const noexcept { return data_ + size_; }

    // A view of [offset, offset + length) sharing the same storage; clamped to size().
    Bytes slice(std::size_t offset, std::size_t length) const;
    std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }
    std::string to_string() const { return std::string(view()); }

    friend bool operator==(const Bytes& a, const Bytes& b) noexcept {
        return a.view() == b.view();
    }

private:
    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace corvane::util

// Used unqualified by every layer.
namespace corvane {
using util::Bytes;
}  // namespace corvane
