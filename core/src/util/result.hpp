/*
 * Carries success or failure by value through converting constructors, so a function can return a
 * plain T or err(...) and either becomes a Result. The general template keeps a variant whose
 * index tells the two apart; the void form keeps a flag and an error. Callers test has_value()
 * before reading, since the accessors assert the state they need.
 */
#pragma once
// Result<T, E>: a value or an error, in the shape of std::expected (which this
// standard library does not have yet). Failures in the core are values of this type.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane::util {

template <class E>
class Unexpected {
public:
    explicit Unexpected(E error) : error_(std::move(error)) {}
    E& error() & { return error_; }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

private:
    E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

// Shorthand used at return sites: `return err(PathRejection::EmptyPath);`
template <class E>
Unexpected<std::decay_t<E>> err(E&& e) {
    return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    // The two exclusions keep this constructor from taking a Result, which belongs to the copy and
    // move constructors, or an Unexpected<E>, which must land in the error slot even if T could be
    // built from one.
    template <class U = T,
              std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                   !std::is_same_v<std::decay_t<U>, Result> &&
                                   !std::is_same_v<std::decay_t<U>, Unexpected<E>>,
                               int> = 0>
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

    // Accepts an error of another type G that can build an E: err("text") makes an
    // Unexpected<const char*>, which converts to a Result whose E is std::string.
    template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
    Result(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e).error()) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { assert(has_value()); return std::get<0>(v_); }
    const T& value() const& { assert(has_value()); return std::get<0>(v_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }

    E& error() & { assert(!has_value()); return std::get<1>(v_); }
    const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
    E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Copies the value out, so T must be copyable. The caller evaluates the fallback expression
    // even on success.
    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

    bool operator==(const Result&) const = default;

private:
    // Access goes by index, 0 for the value and 1 for the error, so T and E may be the same type.
    std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
    Result(Unexpected<G> e) : failed_(true), error_(std::move(e).error()) {}

    bool has_value() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return has_value(); }
    void value() const { assert(has_value()); }

    E& error() & { assert(failed_); return error_; }
    const E& error() const& { assert(failed_); return error_; }
    E&& error() && { assert(failed_); return std::move(error_); }

private:
    bool failed_ = false;
    // Present on success too, so building a success needs a default-constructible E, unlike in the
    // general template.
    E error_{};
};

}  // namespace corvane::util

// Used unqualified by every layer.
namespace corvane {
using util::Unexpected;
using util::err;
using util::Result;
}  // namespace corvane
