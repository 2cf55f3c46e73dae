/*
 * Turns each Python call on the client object into one HTTP exchange. The verb methods share one
 * template and send() unpacks a prepared ClientRequest; both ways end in exchange(), which builds
 * the request, gives up the interpreter lock for the network part and wraps the response once the
 * lock is back. A null return means that a Python exception is pending, whether it came from
 * argument parsing, the client error or a signal handler. The client object itself is only read
 * after construction.
 */
#include "client/http_client_class.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "client/config_class.hpp"
#include "client/error_class.hpp"
#include "client/request_class.hpp"
#include "client/response_class.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "server/released.hpp"

namespace corvane::native::client {

namespace {

using corvane::client::ClientBody;
using corvane::client::ClientError;
using corvane::client::ClientMethod;
using corvane::client::ClientRequestBuilder;

const corvane::client::HttpClient& client_of(PyObject* self) noexcept {
    return kHttpClient.unwrap(self).client;
}

// Runs the signal handlers while the exchange waits, so that Ctrl+C ends the call.
class SignalCheck final : public corvane::client::Interrupt {
public:
    // Keeps a reference to the lock guard, so the guard must outlive this object; exchange()
    // declares it first in the same block.
    explicit SignalCheck(Released& gil) noexcept : gil_(gil) {}
    // Keeps the answer as well as returning it, so that exchange() can tell, once send() is back,
    // whether a handler raised.
    bool requested() noexcept override {
        raised_ = gil_.signalled();
        return raised_;
    }
    bool raised() const noexcept { return raised_; }

private:
    Released& gil_;
    bool raised_ = false;
};

// Builds the request and wraps the response with the interpreter lock held; the
// exchange in between (name lookup, connect, send, receive) runs without it and
// touches no Python object. A signal handler that raises (KeyboardInterrupt) ends
// the exchange, closing its connection, and its exception is the call's.
PyObject* exchange(PyObject* self, ClientMethod method, std::string_view url,
                   const std::vector<std::pair<std::string, std::string>>* headers,
                   std::optional<ClientBody> body) {
    ClientRequestBuilder builder(method);
    // Errors come out in a fixed order: the URL, then the headers as they stand in the vector,
    // then build(). The first one ends the call before anything is sent.
    if (auto r = builder.url(url); !r) return raise_client_error(r.error());
    if (headers) {
        for (const auto& [name, value] : *headers) {
            if (auto r = builder.header(name, value); !r) return raise_client_error(r.error());
        }
    }
    // A missing body skips this call, while an empty one such as b"" is still handed to the
    // builder.
    if (body) builder.body(std::move(*body));
    auto request = std::move(builder).build();
    if (!request) return raise_client_error(request.error());
    const corvane::client::HttpClient& client = client_of(self);
    // Declared outside the block below so that the result outlives it: turning it into Python
    // objects has to wait until the lock is held again. The optional allows it to be filled in
    // later.
    std::optional<Result<corvane::client::ClientResponse, ClientError>> response;
    bool interrupted = false;
    {
        Released gil;
        SignalCheck check(gil);
        response.emplace(client.send(*request, &check));
        interrupted = check.raised();
    }
    // Must come before the look at the response. The handler's exception is already pending, and
    // raising a client error here would replace it; a response that did arrive is dropped.
    if (interrupted) return nullptr;
    if (!*response) return raise_client_error(response->error());
    return kClientResponse.wrap(std::move(**response)).release();
}

constexpr py::Param kNewParams[] = {{"config"}};
constexpr py::Signature kNew{"HttpClient", kNewParams};

PyObject* http_client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kNew.parse(args, kwargs, a)) return nullptr;
        // Two levels of empty: an empty result means the argument was refused and an exception is
        // pending, a null pointer inside it means no configuration was given, which leaves the
        // default-constructed client in place.
        auto config = a.instance_or_none(0, kClientConfig.get());
        if (!config) return nullptr;
        PyHttpClient value;
        if (*config) {
            value.client = corvane::client::HttpClient(to_core(kClientConfig.unwrap(*config)));
        }
        return kHttpClient.make(type, std::move(value)).release();
    });
}

constexpr py::Param kUrlParams[] = {{"url", py::required}};
constexpr py::Param kUrlBodyParams[] = {{"url", py::required}, {"body", py::required}};
constexpr py::Param kSendParams[] = {{"request", py::required}};

// get, head and delete take (url); post, put and patch take (url, body).
template <ClientMethod M, const py::Signature& S, bool WithBody>
PyObject* by_url(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) noexcept {
    // WithBody has to agree with S: parameter 1 exists only in the signatures built on
    // kUrlBodyParams, so a true flag with a url-only signature would read past its parameters.
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!S.parse(args, nargs, kwnames, a)) return nullptr;
        auto url = a.str(0);
        if (!url) return nullptr;
        std::optional<ClientBody> body;
        if constexpr (WithBody) {
            // The body argument must be passed but may be None, so post(url, None) sends a request
            // without a body.
            auto given = to_body(a.get(1), a.where(1));
            if (!given) return nullptr;
            body = std::move(*given);
        }
        return exchange(self, M, *url, nullptr, std::move(body));
    });
}

// These are passed to by_url as reference template arguments, which needs objects with static
// storage; they cannot become locals.
constexpr py::Signature kGet{"get", kUrlParams};
constexpr py::Signature kHead{"head", kUrlParams};
constexpr py::Signature kDelete{"delete", kUrlParams};
constexpr py::Signature kPost{"post", kUrlBodyParams};
constexpr py::Signature kPut{"put", kUrlBodyParams};
constexpr py::Signature kPatch{"patch", kUrlBodyParams};
constexpr py::Signature kSend{"send", kSendParams};

PyObject* http_client_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kSend.parse(args, nargs, kwnames, a)) return nullptr;
        auto obj = a.instance(0, kClientRequest.get());
        if (!obj) return nullptr;
        const PyClientRequest& r = kClientRequest.unwrap(*obj);
        // The request stores its method as a bare byte, so it is mapped back to the enum here; a
        // byte with no match gives SystemError, not CorvaneError.
        auto method = corvane::client::client_method_from_byte(r.method);
        if (!method) return py::system_error("ClientRequest holds an unknown method");
        // The URL and headers are lent from the request object, which the caller's argument keeps
        // alive, while the body is copied. The request is left unchanged and can be sent again.
        return exchange(self, *method, r.url, &r.headers, r.body);
    });
}

PyObject* http_client_repr(PyObject*) noexcept { return py::str("HttpClient()").release(); }

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The flags in a row must fit the C signature of its function: kFast means an argument array, a
// count and a tuple of keyword names. The null row ends the table.
PyMethodDef kMethods[] = {
    {"get", py::cfunc(by_url<ClientMethod::Get, kGet, false>), kFast,
     "get($self, url)\n--\n\n"},
    {"head", py::cfunc(by_url<ClientMethod::Head, kHead, false>), kFast,
     "head($self, url)\n--\n\n"},
    {"post", py::cfunc(by_url<ClientMethod::Post, kPost, true>), kFast,
     "post($self, url, body)\n--\n\n"},
    {"put", py::cfunc(by_url<ClientMethod::Put, kPut, true>), kFast,
     "put($self, url, body)\n--\n\n"},
    {"delete", py::cfunc(by_url<ClientMethod::Delete, kDelete, false>), kFast,
     "delete($self, url)\n--\n\n"},
    {"patch", py::cfunc(by_url<ClientMethod::Patch, kPatch, true>), kFast,
     "patch($self, url, body)\n--\n\n"},
    {"send", py::cfunc(http_client_send), kFast, "send($self, request)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&http_client_new)},
    {Py_tp_methods, kMethods},
    {Py_tp_repr, reinterpret_cast<void*>(&http_client_repr)},
    {0, nullptr},
};

}  // namespace

py::Class<PyHttpClient> kHttpClient{
    {"builtins.HttpClient", "HttpClient(config=None)\n--\n\n", kSlots}};

}  // namespace corvane::native::client
