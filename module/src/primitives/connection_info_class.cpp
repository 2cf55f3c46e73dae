/*
 * Holds the addresses, scheme and optional TLS details of a connection as copied texts behind
 * read-only Python attributes. The constructor converts its arguments, accepts just two schemes
 * and then stores the rest as given. Whether the connection counts as TLS is not stored but worked
 * out from the TLS details, by one helper that both the getter and the repr use so that they
 * agree.
 */
#include "primitives/connection_info_class.hpp"

#include <fmt/format.h>

#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/quote.hpp"

namespace corvane::native {

namespace {

const PyConnectionInfo& info_of(PyObject* self) noexcept {
    return kConnectionInfo.unwrap(self);
}

// Copies the text out of a view that does not own it; None stays absent and an empty string stays
// present, which matters to is_tls.
std::optional<std::string> owned(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

// The constructor fetches arguments by their position in this table, from 0 for local_addr to 4
// for tls_server_name, so the two must change together.
constexpr py::Param kParams[] = {{"local_addr", py::required},
                                 {"remote_addr", py::required},
                                 {"scheme"},
                                 {"tls_protocol_version"},
                                 {"tls_server_name"}};
constexpr py::Signature kNew{"ConnectionInfo", kParams};

PyObject* connection_info_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    py::Args a;
    if (!kNew.parse(args, kwargs, a)) return nullptr;
    auto local_addr = a.str(0);
    if (!local_addr) return nullptr;
    auto remote_addr = a.str(1);
    if (!remote_addr) return nullptr;
    auto scheme = a.str_or(2, "http");
    if (!scheme) return nullptr;
    // A failed conversion empties the outer result and ends the call; a missing argument or None
    // gives a valid result holding an empty optional.
    auto tls_protocol_version = a.str_or_none(3);
    if (!tls_protocol_version) return nullptr;
    auto tls_server_name = a.str_or_none(4);
    if (!tls_server_name) return nullptr;
    // The match is exact, so "HTTPS" is refused with ValueError. It runs after all conversions, so
    // a wrongly typed TLS argument is reported first. The addresses get no check beyond being
    // strings.
    if (*scheme != "http" && *scheme != "https") {
        return py::value_error("scheme must be 'http' or 'https'");
    }
    return py::guard([&] {
        return kConnectionInfo
            .make(type, PyConnectionInfo{std::string(*local_addr), std::string(*remote_addr),
                                            std::string(*scheme), owned(*tls_protocol_version),
                                            owned(*tls_server_name)})
            .release();
    });
}

// Tests presence, not content, and ignores the scheme. With scheme "https" and no TLS details this
// is false; with scheme "http" and a protocol version it is true, and an empty tls_server_name
// also counts as present.
bool is_tls(const PyConnectionInfo& info) noexcept {
    return info.tls_protocol_version || info.tls_server_name;
}

PyObject* get_is_tls(PyObject* self, void*) noexcept {
    return py::boolean(is_tls(info_of(self))).release();
}

// The TLS details appear only as the derived is_tls flag, not as their texts.
PyObject* connection_info_repr(PyObject* self) noexcept {
    return py::guard([&] {
        const PyConnectionInfo& info = info_of(self);
        return py::str(fmt::format(
                           "ConnectionInfo(local_addr={}, remote_addr={}, scheme={}, is_tls={})",
                           py::quoted(info.local_addr), py::quoted(info.remote_addr),
                           py::quoted(info.scheme), py::flag(is_tls(info))))
            .release();
    });
}

PyGetSetDef kGetSet[] = {
    {"local_addr", py::text_getter<&PyConnectionInfo::local_addr>, nullptr, nullptr, nullptr},
    {"remote_addr", py::text_getter<&PyConnectionInfo::remote_addr>, nullptr, nullptr, nullptr},
    {"scheme", py::text_getter<&PyConnectionInfo::scheme>, nullptr, nullptr, nullptr},
    {"tls_protocol_version", py::text_getter<&PyConnectionInfo::tls_protocol_version>,
     nullptr, nullptr, nullptr},
    {"tls_server_name", py::text_getter<&PyConnectionInfo::tls_server_name>,
     nullptr, nullptr, nullptr},
    {"is_tls", get_is_tls, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&connection_info_new)},
    {Py_tp_getset, kGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(&connection_info_repr)},
    {0, nullptr},
};

}  // namespace

py::Class<PyConnectionInfo> kConnectionInfo{
    {"builtins.ConnectionInfo",
     "ConnectionInfo(local_addr, remote_addr, scheme=\"http\", tls_protocol_version=None, "
     "tls_server_name=None)\n--\n\n",
     kSlots}};

}  // namespace corvane::native
