/*
 * Keeps a heap-allocated CPU set whose null pointer means "unknown", which turns counting into 0
 * and applying into a no-op.
 */
#include "runtime/cpu_mask.hpp"

#include <cerrno>
#include <utility>

namespace corvane::runtime {

CpuMask::CpuMask(int cpus) noexcept
    : set_(cpus > 0 ? CPU_ALLOC(cpus) : nullptr), size_(cpus > 0 ? CPU_ALLOC_SIZE(cpus) : 0) {}

// Nulling the source leaves one owner to free the set.
CpuMask::CpuMask(CpuMask&& o) noexcept : set_(std::exchange(o.set_, nullptr)), size_(o.size_) {}

CpuMask::~CpuMask() {
    if (set_ != nullptr) CPU_FREE(set_);
}

CpuMask CpuMask::of_this_thread() noexcept {
    // Tries 1024, 4096, 16384 and so on up to 1048576 CPUs; failed attempts free their set on
    // leaving the loop body.
    for (int n = 1024; n <= (1 << 20); n *= 4) {
        CpuMask m(n);
        if (m.set_ == nullptr) break;
        if (::sched_getaffinity(0, m.size_, m.set_) == 0) return m;
        if (errno != EINVAL) break;  // EINVAL: the kernel's mask is larger
    }
    return CpuMask(0);
}

int CpuMask::count() const noexcept { return set_ != nullptr ? CPU_COUNT_S(size_, set_) : 0; }

void CpuMask::apply_to_this_thread() const noexcept {
    if (set_ != nullptr) (void)::sched_setaffinity(0, size_, set_);
}

}  // namespace corvane::runtime
