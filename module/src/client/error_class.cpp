/*
 * Carries client errors into Python along two separate paths. One flattens a core ClientError into
 * a PyClientError and raises its message as CorvaneError. The other builds a ClientError base
 * class and one class per error case, each with a constructor, getters and match names suited to
 * its payload, and attaches them to the base. ErrorCase's numeric value ties the parts together:
 * it is cast from the core code and indexes the variant table, whose order the class array shares.
 * A case added or moved must therefore change in all of these places at once.
 */
#include "client/error_class.hpp"

#include <array>

#include <fmt/format.h>

#include "exceptions.hpp"
#include "client/error.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"

namespace corvane::native::client {

// Which fields count depends on kind: text for most cases, limit and actual for the sizes, none
// for MissingHost. The request size message puts actual first, the reverse of the constructor's
// order: limit 10 and actual 25 read "25 bytes (limit: 10)".
std::string PyClientError::message() const {
    switch (kind) {
        case ErrorCase::InvalidUrl: return fmt::format("invalid URL: {}", text);
        case ErrorCase::UnsupportedScheme: return fmt::format("unsupported scheme: {}", text);
        case ErrorCase::MissingHost: return "missing host in URL";
        case ErrorCase::InvalidHeader: return fmt::format("invalid header: {}", text);
        case ErrorCase::BodyTooLarge:
            return fmt::format("request body too large: {} bytes (limit: {})", actual, limit);
        case ErrorCase::Timeout: return fmt::format("timeout: {}", text);
        case ErrorCase::DnsError: return fmt::format("DNS error: {}", text);
        case ErrorCase::ConnectError: return fmt::format("connection error: {}", text);
        case ErrorCase::TlsError: return fmt::format("TLS error: {}", text);
        case ErrorCase::ProtocolError: return fmt::format("protocol error: {}", text);
        case ErrorCase::ResponseBodyTooLarge:
            return fmt::format("response body too large: limit={}", limit);
        case ErrorCase::Io: return fmt::format("I/O error: {}", text);
    }
    // Reached only when kind holds a value outside the listed cases. Without a default label, the
    // compiler can warn about a case that has no message.
    return {};
}

PyClientError from_core(const corvane::client::ClientError& e) {
    PyClientError out;
    // The cast is right only while the core codes and ErrorCase number the cases alike; no table
    // translates between them.
    out.kind = static_cast<ErrorCase>(e.code());
    switch (out.kind) {
        case ErrorCase::MissingHost: break;
        case ErrorCase::BodyTooLarge:
            out.limit = e.limit();
            out.actual = e.actual();
            break;
        case ErrorCase::ResponseBodyTooLarge: out.limit = e.limit(); break;
        // This case takes its text from the nested I/O error, not from reason().
        case ErrorCase::Io: out.text = e.io_error().to_string(); break;
        // Every case not named above lands here, so a new one without a text reason needs its own
        // label.
        default: out.text = e.reason(); break;
    }
    return out;
}

// Only the message reaches the exception; the kind and the counts are not passed on as separate
// values. Building it allocates strings, hence the guard inside a noexcept function.
py::Raised raise_client_error(const corvane::client::ClientError& e) noexcept {
    return py::guard([&] { return raise(Exc::CorvaneError, from_core(e).message()); });
}

namespace {

using Class = py::Class<PyClientError>;

const PyClientError& error_of(PyObject* self) noexcept { return Class::unwrap(self); }

// --- the base class ------------------------------------------------------------

PyObject* error_repr(PyObject* self) noexcept {
    // A Timeout with the text "connect" shows as ClientError(timeout: connect).
    return py::guard([&] {
        return py::str_lossy(fmt::format("ClientError({})", error_of(self).message())).release();
    });
}

// The variants' slot tables define no repr, so they depend on inheriting this one.
PyType_Slot kBaseSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&error_repr)},
    {0, nullptr},
};

// CPython refuses to derive from a type that lacks the BASETYPE flag, so the variants could not be
// created without it.
Class kBase{{"builtins.ClientError", "", kBaseSlots, Py_TPFLAGS_BASETYPE}};

// --- the variants --------------------------------------------------------------

// What a variant's constructor takes: one text, two counts, one count, or nothing.
enum class Payload : std::uint8_t { Text, Sizes, Limit, None };

// text_param supplies only the match name. The constructor's parameter and the getter's name are
// chosen separately by testing for UnsupportedScheme, so renaming a text field means changing all
// three.
struct VariantDef {
    const char* attr;       // the class attribute on ClientError
    const char* type_name;  // the class's __name__
    Payload payload;
    const char* text_param;  // "reason" or "scheme" for Payload::Text
};

// In case order.
constexpr std::array<VariantDef, kErrorCaseCount> kVariants = {{
    {"InvalidUrl", "PyClientError_InvalidUrl", Payload::Text, "reason"},
    {"UnsupportedScheme", "PyClientError_UnsupportedScheme", Payload::Text, "scheme"},
    {"MissingHost", "PyClientError_MissingHost", Payload::None, nullptr},
    {"InvalidHeader", "PyClientError_InvalidHeader", Payload::Text, "reason"},
    {"BodyTooLarge", "PyClientError_BodyTooLarge", Payload::Sizes, nullptr},
    {"Timeout", "PyClientError_Timeout", Payload::Text, "reason"},
    {"DnsError", "PyClientError_DnsError", Payload::Text, "reason"},
    {"ConnectError", "PyClientError_ConnectError", Payload::Text, "reason"},
    {"TlsError", "PyClientError_TlsError", Payload::Text, "reason"},
    {"ProtocolError", "PyClientError_ProtocolError", Payload::Text, "reason"},
    {"ResponseBodyTooLarge", "PyClientError_ResponseBodyTooLarge", Payload::Limit, nullptr},
    {"Io", "PyClientError_Io", Payload::Text, "reason"},
}};

// In a constant expression an index beyond the table fails to compile.
constexpr const VariantDef& variant(ErrorCase k) { return kVariants[static_cast<std::size_t>(k)]; }

// Constructors. Each signature names the class as the interpreter shows it.
constexpr py::Param kReasonParams[] = {{"reason", py::required}};
constexpr py::Param kSchemeParams[] = {{"scheme", py::required}};
// variant_new reads these by position, limit at 0 and actual at 1, and match_args lists them in
// the same order.
constexpr py::Param kSizesParams[] = {{"limit", py::required}, {"actual", py::required}};
constexpr py::Param kLimitParams[] = {{"limit", py::required}};

// Picks the parameter list from the table's payload at compile time, so the table decides what
// each constructor accepts. The scheme is split off only because its parameter has a different
// name.
template <ErrorCase K>
consteval py::Signature signature() {
    constexpr const char* name = variant(K).type_name;
    constexpr Payload p = variant(K).payload;
    if constexpr (p == Payload::Text) {
        if constexpr (K == ErrorCase::UnsupportedScheme) {
            return py::Signature{name, kSchemeParams};
        } else {
            return py::Signature{name, kReasonParams};
        }
    } else if constexpr (p == Payload::Sizes) {
        return py::Signature{name, kSizesParams};
    } else if constexpr (p == Payload::Limit) {
        return py::Signature{name, kLimitParams};
    } else {
        return py::Signature{name};
    }
}

// One constructor is instantiated per case, and the constexpr branches keep only the reads its
// payload needs. Each failed step returns null at once, before any object is made.
template <ErrorCase K>
PyObject* variant_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static constexpr py::Signature kSig = signature<K>();
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kSig.parse(args, kwargs, a)) return nullptr;
        // Fields outside the payload keep their initial values.
        PyClientError value;
        value.kind = K;
        constexpr Payload p = variant(K).payload;
        if constexpr (p == Payload::Text) {
            auto text = a.str(0);
            if (!text) return nullptr;
            // The error gets its own copy of the text, so it does not lean on the argument
            // object's storage.
            value.text = std::string(*text);
        } else if constexpr (p == Payload::Sizes || p == Payload::Limit) {
            // limit is argument 0 for both payloads, so one read serves both; only Sizes goes on
            // to argument 1.
            auto limit = a.u64(0);
            if (!limit) return nullptr;
            value.limit = *limit;
            if constexpr (p == Payload::Sizes) {
                auto actual = a.u64(1);
                if (!actual) return nullptr;
                value.actual = *actual;
            }
        }
        return Class::make(type, std::move(value)).release();
    });
}

// Serves both "reason" and "scheme", which are two attribute names for the same field.
PyObject* get_text(PyObject* self, void*) noexcept {
    return py::str_lossy(error_of(self).text).release();
}
PyObject* get_limit(PyObject* self, void*) noexcept {
    return py::integer(error_of(self).limit).release();
}
PyObject* get_actual(PyObject* self, void*) noexcept {
    return py::integer(error_of(self).actual).release();
}

PyGetSetDef kReasonGetSet[] = {
    {"reason", get_text, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef kSchemeGetSet[] = {
    {"scheme", get_text, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef kSizesGetSet[] = {
    {"limit", get_limit, nullptr, nullptr, nullptr},
    {"actual", get_actual, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef kLimitGetSet[] = {
    {"limit", get_limit, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// MissingHost has no fields and behaves as an empty tuple: length 0 (so it is
// false), every index out of range, iteration yields nothing.
Py_ssize_t empty_length(PyObject*) noexcept { return 0; }

// Returns null so that callers can set the exception and leave in one statement.
PyObject* out_of_range() noexcept {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return nullptr;
}

// The sequence slot, which iteration uses; the index has been made an integer.
PyObject* empty_item(PyObject*, Py_ssize_t i) noexcept {
    // CPython adds the length to a negative index before calling this slot. The length is 0, so -1
    // arrives still as -1.
    if (i < 0) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
        return nullptr;
    }
    // For a type without an __iter__ method, iteration calls this slot from index 0 and takes
    // IndexError as the end, so the loop yields nothing. Another exception type would surface from
    // the loop.
    return out_of_range();
}

// obj[idx]: an unsigned 64-bit index like the other counts of this class.
PyObject* empty_subscript(PyObject*, PyObject* key) noexcept {
    // The key is converted first, so one that is no valid unsigned integer fails with the
    // conversion's error and the rest get IndexError.
    auto idx = py::to_u64(key, {"__getitem__", "idx"});
    if (!idx) return nullptr;
    return out_of_range();
}

// The variants whose payload is one text.
template <ErrorCase K>
PyType_Slot kTextSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&variant_new<K>)},
    {Py_tp_getset, K == ErrorCase::UnsupportedScheme ? kSchemeGetSet : kReasonGetSet},
    {0, nullptr},
};

// Both protocols are needed: CPython tries the mapping slot first for obj[i], while iteration goes
// through the sequence item slot.
PyType_Slot kMissingHostSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&variant_new<ErrorCase::MissingHost>)},
    {Py_sq_length, reinterpret_cast<void*>(&empty_length)},
    {Py_sq_item, reinterpret_cast<void*>(&empty_item)},
    {Py_mp_length, reinterpret_cast<void*>(&empty_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(&empty_subscript)},
    {0, nullptr},
};

PyType_Slot kBodyTooLargeSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&variant_new<ErrorCase::BodyTooLarge>)},
    {Py_tp_getset, kSizesGetSet},
    {0, nullptr},
};

PyType_Slot kResponseBodyTooLargeSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&variant_new<ErrorCase::ResponseBodyTooLarge>)},
    {Py_tp_getset, kLimitGetSet},
    {0, nullptr},
};

// In case order.
Class kVariantClasses[kErrorCaseCount] = {
    Class{{"builtins.PyClientError_InvalidUrl", "PyClientError_InvalidUrl(reason)\n--\n\n",
           kTextSlots<ErrorCase::InvalidUrl>}},
    Class{{"builtins.PyClientError_UnsupportedScheme",
           "PyClientError_UnsupportedScheme(scheme)\n--\n\n",
           kTextSlots<ErrorCase::UnsupportedScheme>}},
    Class{{"builtins.PyClientError_MissingHost", "PyClientError_MissingHost()\n--\n\n",
           kMissingHostSlots}},
    Class{{"builtins.PyClientError_InvalidHeader", "PyClientError_InvalidHeader(reason)\n--\n\n",
           kTextSlots<ErrorCase::InvalidHeader>}},
    Class{{"builtins.PyClientError_BodyTooLarge",
           "PyClientError_BodyTooLarge(limit, actual)\n--\n\n", kBodyTooLargeSlots}},
    Class{{"builtins.PyClientError_Timeout", "PyClientError_Timeout(reason)\n--\n\n",
           kTextSlots<ErrorCase::Timeout>}},
    Class{{"builtins.PyClientError_DnsError", "PyClientError_DnsError(reason)\n--\n\n",
           kTextSlots<ErrorCase::DnsError>}},
    Class{{"builtins.PyClientError_ConnectError", "PyClientError_ConnectError(reason)\n--\n\n",
           kTextSlots<ErrorCase::ConnectError>}},
    Class{{"builtins.PyClientError_TlsError", "PyClientError_TlsError(reason)\n--\n\n",
           kTextSlots<ErrorCase::TlsError>}},
    Class{{"builtins.PyClientError_ProtocolError", "PyClientError_ProtocolError(reason)\n--\n\n",
           kTextSlots<ErrorCase::ProtocolError>}},
    Class{{"builtins.PyClientError_ResponseBodyTooLarge",
           "PyClientError_ResponseBodyTooLarge(limit)\n--\n\n", kResponseBodyTooLargeSlots}},
    Class{{"builtins.PyClientError_Io", "PyClientError_Io(reason)\n--\n\n",
           kTextSlots<ErrorCase::Io>}},
};

// The names that `match` binds by position, in payload order.
py::Ref match_args(Payload p, const char* text_param) noexcept {
    // Each name must also be an attribute in the variant's getter table, because a pattern looks
    // the value up by that name. For Sizes, a pattern with (10, n) compares limit with 10 and
    // binds actual to n.
    switch (p) {
        case Payload::Text: return py::tuple(py::str(text_param));
        case Payload::Sizes: return py::tuple(py::str("limit"), py::str("actual"));
        case Payload::Limit: return py::tuple(py::str("limit"));
        // An empty tuple means that the pattern accepts no positional parts. PyTuple_New returns a
        // new reference, which the Ref takes over.
        case Payload::None: return py::Ref::steal(PyTuple_New(0));
    }
    return {};
}

// Shared by the whole process, not kept per module; set once every variant has been attached.
bool g_attached = false;

}  // namespace

// Returns the base class, attaching the variants to it on the first successful call. An empty Ref
// means that creating the base or attaching a variant failed.
py::Ref client_error_class(PyObject* module) noexcept {
    PyTypeObject* base = kBase.type(module);
    if (!base) return {};
    py::Ref base_obj = py::Ref::borrow(reinterpret_cast<PyObject*>(base));
    // Later calls must not attach the variants a second time.
    if (g_attached) return base_obj;
    for (std::size_t i = 0; i < kErrorCaseCount; ++i) {
        // The table entry and the class are paired by index alone, so a difference in order would
        // put a class under another case's name.
        const VariantDef& def = kVariants[i];
        if (!py::attach_variant(kVariantClasses[i], module, base_obj.get(), def.attr,
                                match_args(def.payload, def.text_param))) {
            // The flag is still false here, so the next call starts again from the first variant,
            // including those already attached.
            return {};
        }
    }
    g_attached = true;
    return base_obj;
}

}  // namespace corvane::native::client
