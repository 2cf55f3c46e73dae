#pragma once
// `{}` for the project's named values (error codes, states, methods, addresses):
// a type opts in by specialising `FormatAs<T>` with a static `text(const T&)` giving
// its text, and is then formatted exactly as that text (width, fill and alignment
// specs included). One line per type instead of a formatter each.

#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace corvane::util {

template <class T>
struct FormatAs;  // not formattable unless specialised

// The text is what `message` gives: the member `message()` or, for error enums, the
// free `message(e)` beside the type.
struct FormatByMessage {
    template <class T>
    static decltype(auto) text(const T& v) {
        if constexpr (requires { v.message(); }) {
            return v.message();
        } else {
            return message(v);
        }
    }
};

// The text is what `F(v)` gives (a free function or a member function pointer).
template <auto F>
struct FormatBy {
    template <class T>
    static decltype(auto) text(const T& v) {
        return std::invoke(F, v);
    }
};

template <class T>
concept FormatsAsText = requires(const T& v) { FormatAs<T>::text(v); };

}  // namespace corvane::util

template <class T>
struct fmt::formatter<T, char, std::enable_if_t<corvane::util::FormatsAsText<T>>>
    : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const T& v, Ctx& ctx) const {
        // `text` may be a temporary std::string: bound here, it outlives the call.
        const auto& text = corvane::util::FormatAs<T>::text(v);
        return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
    }
};
