/*
 * Converts floating-point seconds into a ClientDuration, leaving rounding and saturation to the
 * runtime helper.
 */
#include "client/config.hpp"

#include "runtime/time.hpp"

namespace corvane::client {

ClientDuration ClientDuration::from_secs_f64(double secs) noexcept {
    const runtime::SecsNanos sn = runtime::secs_nanos_from_f64(secs);
    return {sn.secs, sn.nanos};
}

}  // namespace corvane::client
