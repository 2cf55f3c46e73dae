#pragma once
// Declarative argument parsing for functions, methods and constructors. Every
// parameter can be passed by position or by keyword; the refusals are the
// interpreter's own texts for built-in functions:
//   "f() takes at most 2 arguments (3 given)"
//   "f() missing required argument 'x' (pos 1)"
//   "argument for f() given by name ('x') and position (1)"
//   "f() got an unexpected keyword argument 'y'"
//
//   constexpr py::Param kParams[] = {{"raw", py::required}, {"policy"}};
//   constexpr py::Signature kParse{"parse", kParams};
//
//   PyObject* parse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
//       py::Args a;
//       if (!kParse.parse(args, nargs, kw, a)) return nullptr;
//       auto raw = a.str(0);                          // Result<std::string_view>
//       if (!raw) return nullptr;
//       PyObject* policy = a.get(1);                  // null when omitted
//       ...
//   }
//
// Required parameters come first. Defaults live with the typed accessors
// (`a.u64_or(2, 0)`): an omitted argument takes the default, an explicit None is a
// value like any other (refused unless the accessor takes None).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "py/convert.hpp"
#include "py/python.hpp"

namespace corvane::py {

inline constexpr bool required = true;
inline constexpr std::size_t kMaxParams = 32;

struct Param {
    const char* name;
    bool is_required = false;
};

class Signature;

// The arguments of one call, by parameter index: borrowed references that live as
// long as the call.
class Args {
public:
    // The argument, or null when it was omitted.
    PyObject* get(std::size_t i) const noexcept { return values_[i]; }
    bool given(std::size_t i) const noexcept { return values_[i] != nullptr; }
    // The argument's origin, for conversions of one's own.
    ArgName where(std::size_t i) const noexcept;

    Result<std::string_view> str(std::size_t i) const noexcept;
    Result<std::string_view> str_or(std::size_t i, std::string_view fallback) const noexcept;
    // Omitted or None give nullopt.
    Result<std::optional<std::string_view>> str_or_none(std::size_t i) const noexcept;
    Result<bool> boolean(std::size_t i) const noexcept;
    Result<bool> boolean_or(std::size_t i, bool fallback) const noexcept;
    Result<std::uint64_t> u64(std::size_t i) const noexcept;
    Result<std::uint64_t> u64_or(std::size_t i, std::uint64_t fallback) const noexcept;
    Result<double> f64_or(std::size_t i, double fallback) const noexcept;
    // An instance of `type` (subclasses too).
    Result<PyObject*> instance(std::size_t i, PyTypeObject* type) const noexcept;
    // Omitted or None give null; otherwise an instance of `type`.
    Result<PyObject*> instance_or_none(std::size_t i, PyTypeObject* type) const noexcept;

private:
    friend class Signature;
    const Signature* sig_ = nullptr;
    std::array<PyObject*, kMaxParams> values_{};
};

class Signature {
public:
    // `fn` is the name shown in messages: the function's or method's name, or the
    // class name for a constructor.
    template <std::size_t N>
    consteval Signature(const char* fn, const Param (&params)[N]) : fn_(fn), count_(N) {
        static_assert(N <= kMaxParams, "too many parameters");
        bool optional_seen = false;
        for (std::size_t i = 0; i < N; ++i) {
            if (params[i].is_required && optional_seen) {
                throw "required parameters must come before optional ones";
            }
            if (!params[i].is_required) optional_seen = true;
            if (params[i].is_required) ++required_;
            params_[i] = params[i];
        }
    }
    // No parameters.
    consteval explicit Signature(const char* fn) : fn_(fn) {}

    // The vectorcall form (METH_FASTCALL | METH_KEYWORDS). False with TypeError set.
    bool parse(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
               Args& out) const noexcept;
    // The tuple-and-dict form (tp_new, tp_init). `kwargs` may be null.
    bool parse(PyObject* args, PyObject* kwargs, Args& out) const noexcept;

    const char* fn() const noexcept { return fn_; }
    const char* name(std::size_t i) const noexcept { return params_[i].name; }
    std::size_t size() const noexcept { return count_; }

private:
    struct Keyword {
        PyObject* name;
        PyObject* value;
    };
    bool bind(PyObject* const* positional, Py_ssize_t nargs, const Keyword* kw,
              std::size_t nkw, Args& out) const noexcept;

    const char* fn_;
    std::size_t count_ = 0;
    std::size_t required_ = 0;
    std::array<Param, kMaxParams> params_{};
};

// A function of one parameter, whole: parses the call under `Sig`, converts the
// argument with `Get` (e.g. `[](const Args& a) { return a.str(0); }`) and returns
// `Body(value)`. For the vectorcall form of a module function or method.
template <const Signature& Sig, auto Get, auto Body>
PyObject* unary_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept {
    Args a;
    if (!Sig.parse(args, nargs, kwnames, a)) return nullptr;
    auto value = Get(a);
    if (!value) return nullptr;
    return Body(*value);
}

// The accessor of a single `str` argument, for unary_fn.
inline Result<std::string_view> first_str(const Args& a) noexcept { return a.str(0); }

}  // namespace corvane::py
