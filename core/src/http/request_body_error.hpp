/*
 * Holds one failure as a variant of small structs, each carrying just the data its message needs.
 * A case struct converts implicitly to the error; a caller then branches on code(), is() or
 * get_if(), or prints message(). Equality compares the held case first and its data second,
 * through the structs' own defaulted operators.
 */
#pragma once
// Every failure of a request-body read: twelve cases with fixed messages. The layers
// that drive a body (body policy, timeouts, the Python API) report in this same type.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane::http {

class RequestBodyError {
public:
    // A case without data still defines equality, since comparing two variants requires it of
    // every alternative.
    struct RejectedByPolicy {
        friend bool operator==(const RejectedByPolicy&, const RejectedByPolicy&) = default;
    };
    struct DeclaredTooLarge {
        std::uint64_t declared;
        std::uint64_t limit;
        friend bool operator==(const DeclaredTooLarge&, const DeclaredTooLarge&) = default;
    };
    struct LimitExceeded {
        std::uint64_t received;
        std::uint64_t limit;
        friend bool operator==(const LimitExceeded&, const LimitExceeded&) = default;
    };
    struct Timeout {
        friend bool operator==(const Timeout&, const Timeout&) = default;
    };
    struct PrematureEof {
        std::uint64_t received;
        // Empty when no total is known; message() then reports just the received count.
        std::optional<std::uint64_t> expected;
        friend bool operator==(const PrematureEof&, const PrematureEof&) = default;
    };
    struct LengthMismatch {
        std::uint64_t declared;
        std::uint64_t actual;
        friend bool operator==(const LengthMismatch&, const LengthMismatch&) = default;
    };
    struct InvalidChunkFraming {
        std::string detail;
        friend bool operator==(const InvalidChunkFraming&, const InvalidChunkFraming&) = default;
    };
    struct Cancelled {
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    struct ClientDisconnected {
        friend bool operator==(const ClientDisconnected&, const ClientDisconnected&) = default;
    };
    struct AlreadyConsumed {
        friend bool operator==(const AlreadyConsumed&, const AlreadyConsumed&) = default;
    };
    struct MixedMode {
        friend bool operator==(const MixedMode&, const MixedMode&) = default;
    };
    struct Transport {
        std::string detail;
        friend bool operator==(const Transport&, const Transport&) = default;
    };

    // The alternatives in case-number order: index() is the case number 0..11.
    using Case = std::variant<RejectedByPolicy, DeclaredTooLarge, LimitExceeded, Timeout,
                              PrematureEof, LengthMismatch, InvalidChunkFraming, Cancelled,
                              ClientDisconnected, AlreadyConsumed, MixedMode, Transport>;

    // Holds the first alternative, RejectedByPolicy, so a default-built error has code 0.
    // Reordering Case would change this default along with the codes.
    RequestBodyError() = default;
    // Takes whatever Case can be built from. The second condition leaves copies and moves to the
    // implicit constructors: for a non-const RequestBodyError, C&& would otherwise match more
    // closely than the const reference of the copy constructor.
    template <class C,
              std::enable_if_t<std::is_constructible_v<Case, C&&> &&
                                   !std::is_same_v<std::decay_t<C>, RequestBodyError>,
                               int> = 0>
    RequestBodyError(C&& c) : case_(std::forward<C>(c)) {}

    // The case number, 0 (RejectedByPolicy) to 11 (Transport).
    std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(case_.index()); }
    const Case& value() const noexcept { return case_; }
    template <class C>
    bool is() const noexcept {
        return std::holds_alternative<C>(case_);
    }
    // Null when another case is held. The pointer leads into this object, so it must not be used
    // after the error is destroyed or assigned a different case.
    template <class C>
    const C* get_if() const noexcept {
        return std::get_if<C>(&case_);
    }

    // The case's fixed text, filled with its data.
    std::string message() const;

    friend bool operator==(const RequestBodyError&, const RequestBodyError&) = default;

private:
    Case case_;
};

}  // namespace corvane::http
