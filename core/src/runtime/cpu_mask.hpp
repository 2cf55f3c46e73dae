#pragma once
// The CPUs a thread may run on (its affinity mask: taskset, cgroup cpusets), sized for
// any CPU count.

#include <sched.h>

#include <cstddef>

namespace corvane::runtime {

class CpuMask {
public:
    // Unknown (count() 0) when the mask cannot be read.
    static CpuMask of_this_thread() noexcept;

    CpuMask(const CpuMask&) = delete;
    CpuMask& operator=(const CpuMask&) = delete;
    CpuMask(CpuMask&& o) noexcept;
    ~CpuMask();

    // 0 when unknown.
    int count() const noexcept;

    // Best effort: a thread left on a narrower mask still works.
    void apply_to_this_thread() const noexcept;

private:
    explicit CpuMask(int cpus) noexcept;
    cpu_set_t* set_;
    std::size_t size_;
};

}  // namespace corvane::runtime
