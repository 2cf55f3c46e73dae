/*
 * Builds the Python ClientConfig class and turns its instances into the core configuration. The
 * constructor reads each argument into a local PyClientConfig, then checks the ranges, and wraps
 * the struct in a Python object only when all of that has passed. The getters and the repr read
 * the same struct back, and no setter exists, so a configuration made here keeps its checked
 * values. The repr prints both timeouts through seconds_text, which rewrites a double without an
 * exponent.
 */
#include "client/config_class.hpp"

#include <cmath>

#include <fmt/format.h>

#include "client/request.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/quote.hpp"

namespace corvane::native::client {

namespace {

// A timeout: any real number the interpreter turns into a float without parsing
// text (float, int, bool, objects with __float__ or __index__).
py::Result<double> to_seconds(PyObject* o, py::ArgName where) noexcept {
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    // Text has neither a float nor an index slot, so a string such as "10" is refused here and
    // never parsed as a number.
    if (!(nb && nb->nb_float) && !PyIndex_Check(o)) {
        return err(py::bad_argument(where, "float", o));
    }
    const double v = PyFloat_AsDouble(o);
    // -1.0 is both a possible value and the API's error mark, so only a pending exception means
    // failure. A genuine -1.0 passes on to the range check.
    if (v == -1.0 && PyErr_Occurred()) return py::fail();
    return v;
}

// Infinity and NaN fail the first test; 0 and -0.0 pass both.
bool valid_timeout(double v) noexcept { return std::isfinite(v) && !(v < 0); }

// The order fixes the argument indices 0 to 3 that config_new uses.
constexpr py::Param kParams[] = {
    {"connect_timeout"}, {"request_timeout"}, {"max_response_body_bytes"}, {"verify_tls"}};
constexpr py::Signature kNew{"ClientConfig", kParams};

PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    py::Args a;
    if (!kNew.parse(args, kwargs, a)) return nullptr;
    PyClientConfig c;
    if (a.given(0)) {
        auto v = to_seconds(a.get(0), a.where(0));
        if (!v) return nullptr;
        c.connect_timeout = *v;
    }
    if (a.given(1)) {
        auto v = to_seconds(a.get(1), a.where(1));
        if (!v) return nullptr;
        c.request_timeout = *v;
    }
    // An omitted limit skips this block and keeps the default, whereas an explicit None clears the
    // limit.
    if (PyObject* limit = a.get(2)) {
        if (limit == Py_None) {
            c.max_response_body_bytes.reset();
        } else {
            // Checked before the conversion so that the message can name None as the other choice;
            // a float such as 1.5 stops here.
            if (!PyIndex_Check(limit)) return py::bad_argument(a.where(2), "int or None", limit);
            auto v = py::to_u64(limit, a.where(2));
            if (!v) return nullptr;
            c.max_response_body_bytes = *v;
        }
    }
    auto verify = a.boolean_or(3, true);
    if (!verify) return nullptr;
    c.verify_tls = *verify;

    // Ranges are checked after every conversion, so a wrongly typed verify_tls is reported ahead
    // of a negative connect_timeout.
    if (!valid_timeout(c.connect_timeout)) {
        return py::value_error("connect_timeout must be a non-negative finite number");
    }
    if (!valid_timeout(c.request_timeout)) {
        return py::value_error("request_timeout must be a non-negative finite number");
    }
    // An empty optional never equals a value, so None passes and only an explicit 0 is refused.
    if (c.max_response_body_bytes == std::uint64_t{0}) {
        return py::value_error("max_response_body_bytes must be greater than zero");
    }
    return kClientConfig.make(type, c).release();
}

const PyClientConfig& config_of(PyObject* self) noexcept { return kClientConfig.unwrap(self); }

PyObject* get_connect_timeout(PyObject* self, void*) noexcept {
    return py::floating(config_of(self).connect_timeout).release();
}
PyObject* get_request_timeout(PyObject* self, void*) noexcept {
    return py::floating(config_of(self).request_timeout).release();
}
PyObject* get_max_response_body_bytes(PyObject* self, void*) noexcept {
    const auto& limit = config_of(self).max_response_body_bytes;
    return (limit ? py::integer(*limit) : py::none()).release();
}
PyObject* get_verify_tls(PyObject* self, void*) noexcept {
    return py::boolean(config_of(self).verify_tls).release();
}

PyObject* config_repr(PyObject* self) noexcept {
    // Formatting allocates and may throw, and an exception leaving a noexcept function would end
    // the process, so the work runs inside the guard.
    return py::guard([&] {
        const PyClientConfig& c = config_of(self);
        std::string limit = c.max_response_body_bytes
                                ? fmt::format("Some({})", *c.max_response_body_bytes)
                                : std::string("None");
        return py::str(fmt::format("ClientConfig(connect_timeout={}, request_timeout={}, "
                                   "max_response_body_bytes={}, verify_tls={})",
                                   seconds_text(c.connect_timeout), seconds_text(c.request_timeout),
                                   limit, py::flag(c.verify_tls)))
            .release();
    });
}

// The second function in each entry is the setter; null makes the attribute read-only.
PyGetSetDef kGetSet[] = {
    {"connect_timeout", get_connect_timeout, nullptr, nullptr, nullptr},
    {"request_timeout", get_request_timeout, nullptr, nullptr, nullptr},
    {"max_response_body_bytes", get_max_response_body_bytes, nullptr, nullptr, nullptr},
    {"verify_tls", get_verify_tls, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&config_new)},
    {Py_tp_getset, kGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(&config_repr)},
    {0, nullptr},
};

}  // namespace

corvane::client::ClientConfig to_core(const PyClientConfig& config) noexcept {
    using corvane::client::ClientDuration;
    corvane::client::ClientConfig core;
    core.max_response_body_bytes = config.max_response_body_bytes;
    core.connect_timeout = ClientDuration::from_secs_f64(config.connect_timeout);
    core.request_timeout = ClientDuration::from_secs_f64(config.request_timeout);
    core.verify_tls = config.verify_tls;
    return core;
}

std::string seconds_text(double value) {
    // fmt's default form is the shortest that reads back ("10", "0.25", "1e-07",
    // "1e+21"); rewrite it without the exponent.
    std::string s = fmt::format("{}", value);
    // "inf" and "nan" hold no digits to rearrange.
    if (!std::isfinite(value)) return s;
    std::string out;
    std::size_t i = 0;
    if (s[0] == '-') {
        out.push_back('-');
        i = 1;
    }
    // The value is digits with the decimal point after the first `point` of them. "1e-07" gives
    // "1" and 1, and the exponent then moves the point to -6.
    std::string digits;
    long point = 0;  // digits before the decimal point
    bool seen_point = false;
    for (; i < s.size() && s[i] != 'e'; ++i) {
        if (s[i] == '.') {
            seen_point = true;
        } else {
            digits.push_back(s[i]);
            if (!seen_point) ++point;
        }
    }
    // stol takes the sign and the leading zero, so "-07" adds -7.
    if (i < s.size()) point += std::stol(s.substr(i + 1));
    std::size_t lead = 0;
    while (lead < digits.size() && digits[lead] == '0') ++lead;
    // Dropping a leading zero moves the point left by one: "0.25" goes from "025" with point 1 to
    // "25" with point 0. Trailing zeros leave the point where it is.
    digits.erase(0, lead);
    point -= static_cast<long>(lead);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    // Zero has lost all its digits by now; a sign already in out makes it "-0".
    if (digits.empty()) return out + "0";
    const auto n = static_cast<long>(digits.size());
    if (point <= 0) {
        out += "0.";
        // With "1" and point -6 this writes six zeros, giving 0.0000001.
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        // Puts back the zeros stripped above: "10" became "1" with point 2, so one zero returns.
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        // The point falls inside the digits: "125" with point 2 becomes 12.5.
        out += digits.substr(0, static_cast<std::size_t>(point));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// The defaults in this signature are plain text, so a change to PyClientConfig's initialisers has
// to be repeated here.
py::Class<PyClientConfig> kClientConfig{
    {"builtins.ClientConfig",
     "ClientConfig(connect_timeout=10.0, request_timeout=30.0, max_response_body_bytes=..., "
     "verify_tls=True)\n--\n\n",
     kSlots}};

}  // namespace corvane::native::client
