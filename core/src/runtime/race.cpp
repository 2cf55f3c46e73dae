#include "runtime/race.hpp"

#include <random>

namespace corvane::runtime::detail {

std::uint32_t race_random() noexcept {
    // xorshift32: plenty for picking a start order, and no lock.
    thread_local std::uint32_t state = [] {
        std::uint32_t seed = 0;
        try {
            seed = std::random_device{}();
        } catch (...) {
        }
        return seed != 0 ? seed : 0x9e3779b9u;
    }();
    std::uint32_t x = state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    state = x;
    return x;
}

}  // namespace corvane::runtime::detail
