/*
 * Matches the arguments of a Python call to a signature's parameters and hands them out as C++
 * values. The two parse() overloads bring the vectorcall form and the tuple-and-dict form into one
 * shape, which bind() checks and stores by parameter index. The accessors convert on demand and
 * may be used only after a successful parse. Stored pointers are borrowed, so they hold only while
 * the caller keeps its arguments alive, and a null one means the argument was omitted.
 */
#include "py/args.hpp"

#include <cstring>

#include "py/errors.hpp"

namespace corvane::py {

namespace {

// A required accessor used on an omitted optional parameter: our bug, not the caller's.
Raised omitted(ArgName where) noexcept {
    PyErr_Format(PyExc_SystemError, "%s(): argument '%s' read without a default", where.fn,
                 where.arg);
    return {};
}

// The argument at `i` through `convert`; an omitted one is `omitted`.
template <class T>
Result<T> read_required(const Args& a, std::size_t i,
                        Result<T> (*convert)(PyObject*, ArgName) noexcept) noexcept {
    if (!a.get(i)) return err(omitted(a.where(i)));
    return convert(a.get(i), a.where(i));
}

// The argument at `i` through `convert`; an omitted one is `fallback`.
template <class T>
Result<T> read_or(const Args& a, std::size_t i, T fallback,
                  Result<T> (*convert)(PyObject*, ArgName) noexcept) noexcept {
    // Only an omitted argument takes the fallback; an explicit None goes to `convert` like any
    // other value.
    if (!a.get(i)) return fallback;
    return convert(a.get(i), a.where(i));
}

// The type check comes first because the comparison requires a str object.
bool key_is(PyObject* key, const char* name) noexcept {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

}  // namespace

bool Signature::parse(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                      Args& out) const noexcept {
    // The vectorcall count may carry a flag bit, which this strips.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    std::array<Keyword, kMaxParams> kw{};
    // More keywords than parameters is refused by bind() before they are looked at.
    std::size_t kept = nkw < kMaxParams ? nkw : kMaxParams;
    for (std::size_t i = 0; i < kept; ++i) {
        // Keyword values follow the positional ones in the same array: with one positional
        // argument, the first keyword's value is args[1].
        kw[i] = {PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(i)), args[nargs + i]};
    }
    // `kw` has just kMaxParams entries, so this larger count relies on count_ not exceeding
    // kMaxParams: bind() then fails on the count before it indexes the array.
    if (nkw > kMaxParams) kept = nkw;  // only the count matters then
    return bind(args, nargs, kw.data(), kept, out);
}

bool Signature::parse(PyObject* args, PyObject* kwargs, Args& out) const noexcept {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    std::array<Keyword, kMaxParams> kw{};
    std::size_t nkw = 0;
    if (kwargs) {
        Py_ssize_t total = PyDict_GET_SIZE(kwargs);
        if (total > static_cast<Py_ssize_t>(kMaxParams)) {
            // As in the other overload, an oversized dict is only counted, never copied.
            nkw = static_cast<std::size_t>(total);
        } else {
            Py_ssize_t pos = 0;
            PyObject *key = nullptr, *value = nullptr;
            while (PyDict_Next(kwargs, &pos, &key, &value)) kw[nkw++] = {key, value};
        }
    }
    // An empty tuple has no first item to point at; bind() does not read the null pointer when
    // nargs is 0.
    return bind(nargs ? &PyTuple_GET_ITEM(args, 0) : nullptr, nargs, kw.data(), nkw, out);
}

// Follows the interpreter's own order of checks for built-in functions: the count,
// then each parameter in order (a missing required one), then duplicates and
// unknown keywords.
bool Signature::bind(PyObject* const* positional, Py_ssize_t nargs, const Keyword* kw,
                     std::size_t nkw, Args& out) const noexcept {
    // Set before any check because where() reads the names through it. Args keeps this pointer, so
    // the signature must outlive it.
    out.sig_ = this;
    out.values_.fill(nullptr);
    const std::size_t given = static_cast<std::size_t>(nargs) + nkw;
    // Checking the count first also keeps the positional loop below within the parameters. Two
    // keywords for a one-parameter f give "f() takes at most 1 keyword argument (2 given)".
    if (given > count_) {
        if (count_ == 0) {
            PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zu given)", fn_, given);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() takes at most %zu %sargument%s (%zu given)", fn_,
                         count_, nargs == 0 ? "keyword " : "", count_ == 1 ? "" : "s", given);
        }
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out.values_[static_cast<std::size_t>(i)] = positional[i];

    std::size_t matched = 0;
    // Parameters filled by position are not searched among the keywords; a keyword naming one of
    // them stays unmatched and is reported further down.
    for (std::size_t i = static_cast<std::size_t>(nargs); i < count_; ++i) {
        for (std::size_t k = 0; k < nkw; ++k) {
            if (key_is(kw[k].name, params_[i].name)) {
                out.values_[i] = kw[k].value;
                ++matched;
                break;
            }
        }
        // Comparing the index with required_ means required parameters must come first in the
        // table.
        if (!out.values_[i] && i < required_) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", fn_,
                         params_[i].name, i + 1);
            return false;
        }
    }
    // If each keyword found a parameter, none is a duplicate or unknown. The rest only works out
    // which error to raise.
    if (matched == nkw) return true;

    // For resolve_path("/a", raw_path="/b") the count of 2 is allowed but no keyword matched, so
    // this reports 'raw_path' given by name and position (1).
    for (std::size_t i = 0; i < static_cast<std::size_t>(nargs); ++i) {
        for (std::size_t k = 0; k < nkw; ++k) {
            if (key_is(kw[k].name, params_[i].name)) {
                PyErr_Format(PyExc_TypeError,
                             "argument for %s() given by name ('%s') and position (%zu)", fn_,
                             params_[i].name, i + 1);
                return false;
            }
        }
    }
    for (std::size_t k = 0; k < nkw; ++k) {
        PyObject* key = kw[k].name;
        // key_is() is false for a key that is not a str, so such a key ends up here. The check
        // must precede the message below, whose %U needs a str.
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return false;
        }
        bool known = false;
        for (std::size_t i = 0; i < count_ && !known; ++i) known = key_is(key, params_[i].name);
        if (!known) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fn_, key);
            return false;
        }
    }
    // Reached when each name is known yet one was left over, as when a keyword list repeats a
    // name: the search above stops at the first match.
    PyErr_Format(PyExc_TypeError, "invalid keyword argument for %s()", fn_);
    return false;
}

ArgName Args::where(std::size_t i) const noexcept { return {sig_->fn(), sig_->name(i)}; }

Result<std::string_view> Args::str(std::size_t i) const noexcept {
    return read_required(*this, i, to_str);
}

// The fallback is returned as a view too, so its text must outlive the result.
Result<std::string_view> Args::str_or(std::size_t i, std::string_view fallback) const noexcept {
    return read_or(*this, i, fallback, to_str);
}

Result<std::optional<std::string_view>> Args::str_or_none(std::size_t i) const noexcept {
    return read_or(*this, i, std::optional<std::string_view>(), to_str_or_none);
}

Result<bool> Args::boolean(std::size_t i) const noexcept { return read_required(*this, i, to_bool); }

Result<bool> Args::boolean_or(std::size_t i, bool fallback) const noexcept {
    return read_or(*this, i, fallback, to_bool);
}

Result<std::uint64_t> Args::u64(std::size_t i) const noexcept {
    return read_required(*this, i, to_u64);
}

Result<std::uint64_t> Args::u64_or(std::size_t i, std::uint64_t fallback) const noexcept {
    return read_or(*this, i, fallback, to_u64);
}

Result<double> Args::f64_or(std::size_t i, double fallback) const noexcept {
    return read_or(*this, i, fallback, to_double);
}

// Written out because read_required() takes a converter without the extra `type` parameter.
Result<PyObject*> Args::instance(std::size_t i, PyTypeObject* type) const noexcept {
    if (!values_[i]) return err(omitted(where(i)));
    return to_instance(values_[i], type, where(i));
}

// Callers test twice: the Result for a pending exception, then the pointer, which is null for both
// an omitted argument and None.
Result<PyObject*> Args::instance_or_none(std::size_t i, PyTypeObject* type) const noexcept {
    if (!values_[i] || values_[i] == Py_None) return static_cast<PyObject*>(nullptr);
    return to_instance(values_[i], type, where(i));
}

}  // namespace corvane::py
