#pragma once
// How the accept loop judges a failed accept: retry after a pause (the error belongs
// to one pending connection, or the process is short of descriptors or memory for a
// moment) or end (the listener itself is unusable). Counting, reporting and the
// pause length live here; the pause itself is the loop's.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ops/ops.hpp"
#include "runtime/time.hpp"
#include "util/io_error.hpp"

namespace corvane::server {

enum class AcceptErrorClass : std::uint8_t { Transient, ResourceExhaustion, Persistent };

struct AcceptErrorInfo {
    AcceptErrorClass cls = AcceptErrorClass::Persistent;
    std::uint8_t level = 3;
    std::string_view kind_name;  // "ConnectionReset", "Uncategorized", ...
    ops::EventKind event_kind() const noexcept;
};

// The pauses before accepting again, in milliseconds; every pause after the fourth
// lasts the last one.
inline constexpr std::array<std::uint64_t, 5> kBackoffMs{1, 2, 4, 8, 50};

// The error kind's name for an operating-system error code (0: none).
std::string_view accept_error_kind_name(int os_code) noexcept;

// Only an unusable listener ends the loop (bad or closed descriptor, not a listening
// socket); shortage of descriptors, buffers or memory is resource exhaustion; every
// error of one pending connection is transient.
AcceptErrorInfo classify_accept_error_kind(const IoError& error) noexcept;

// What the loop keeps between failed accepts; a successful accept resets it.
struct AcceptBackoff {
    std::uint64_t backoff_step = 0;
    std::uint64_t consecutive = 0;
    std::optional<std::string_view> last_class;  // the event kind's name

    void reset() noexcept {
        backoff_step = 0;
        consecutive = 0;
        last_class.reset();
    }
};

struct AcceptErrorDecision {
    bool end_loop = false;
    runtime::Duration pause{};  // when the loop goes on
};

// Counts the error, reports the first of a run of one class and every tenth, and
// decides; the pause grows with each retried error.
AcceptErrorDecision note_accept_error(const IoError& error, AcceptBackoff& state);

}  // namespace corvane::server
