/*
 * Answers a GET or HEAD for one static file without a socket. The Python method `respond` parses
 * its arguments and refuses a bad method, target or body; `answer` then confines the target to a
 * path, has the secure root plan the reply and copies that plan into a response. A failure leaves
 * in one of three ways: a finished 403 or 404 response, a ServerRequestError raised to Python, or
 * a body error text that becomes a RuntimeError.
 */
#include "server/static_responder.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "path/confined_path.hpp"
#include "path/policy.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "server/header_map.hpp"
#include "server/response.hpp"
#include "server/server_request_error.hpp"
#include "server/server_secure_root.hpp"

namespace corvane::native {

namespace sr = static_files::secure_root;

namespace {

// Rejections below this number mean the target is not readable as a path.
constexpr std::uint8_t kFirstForbiddenRejection = 6;

// The message is copied into the body, so the view only has to stay valid during the call.
PyResponse build_error_response(std::uint16_t status, std::string_view message) {
    PyResponse r;
    r.status = status;
    r.headers.set("content-type", "text/plain; charset=utf-8");
    r.body.value = Bytes::copy_from(message);
    return r;
}

PyResponse not_found() { return build_error_response(404, "Not Found"); }
PyResponse forbidden() { return build_error_response(403, "Forbidden"); }

constexpr py::Param kNewParams[] = {{"root", py::required}};
constexpr py::Signature kNew{"StaticResponder", kNewParams};

PyObject* responder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kNew.parse(args, kwargs, a)) return nullptr;
        auto root = a.instance(0, kServerSecureRoot.get());
        if (!root) return nullptr;
        // The new object holds its own SecureRoot value, so it does not depend on the Python root
        // object staying alive.
        return kStaticResponder.make(type, PyStaticResponder{kServerSecureRoot.unwrap(*root).root})
            .release();
    });
}

// An absent header gives nullopt, while a header that is present but empty gives an empty string;
// the planner is passed that difference.
std::optional<std::string> header(const HeaderMap& headers, std::string_view name) {
    if (const std::string* v = headers.find(name)) return *v;
    return std::nullopt;
}

// The view points into the string inside `s`, so `s` must outlive it; passing a temporary would
// leave it dangling.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
    if (s) return std::string_view(*s);
    return std::nullopt;
}

// The answer for a request that passed the method, target and body checks.
Result<PyResponse, ServerRequestError> answer(const sr::SecureRoot& root, std::string_view target,
                                              bool is_head, const HeaderMap& headers,
                                              std::optional<std::string>& body_error) {
    // Dotfiles follow the policy of the root; the second flag is fixed and does not depend on the
    // root.
    const path::PathPolicy policy{root.policy().allow_dotfiles, true};
    auto confined = path::ConfinedPath::parse(target, policy);
    if (!confined) {
        const auto rejection = confined.error();
        // The numeric order of the rejections matters here: 5 is reported as an invalid target, 6
        // and above as a 403 response. Reordering that enum would change the answers.
        if (static_cast<std::uint8_t>(rejection) < kFirstForbiddenRejection) {
            return err(ServerRequestError(
                ServerRequestError::TargetInvalid{std::string(path::message(rejection))}));
        }
        return forbidden();
    }
    // These four are named locals because resolve_and_plan gets views into them; they have to live
    // until it returns.
    const auto if_none_match = header(headers, "if-none-match");
    const auto if_modified_since = header(headers, "if-modified-since");
    const auto range = header(headers, "range");
    const auto if_range = header(headers, "if-range");
    auto planned = sr::resolve_and_plan(root, *confined, is_head, view(if_none_match),
                                        view(if_modified_since), view(range), view(if_range));
    if (!planned) {
        const auto& e = planned.error();
        // A directory answers 403 like a denied path, so a client can tell it from a missing file,
        // which answers 404.
        switch (e.kind()) {
            case sr::ResolveAndPlanError::Kind::NotFound: return not_found();
            case sr::ResolveAndPlanError::Kind::IsDirectory:
            case sr::ResolveAndPlanError::Kind::Denied: return forbidden();
            case sr::ResolveAndPlanError::Kind::Body:
                // The error travels through `body_error`, and the empty response returned below is
                // only a placeholder. The caller has to look at `body_error` before it uses the
                // response.
                body_error = std::string(static_files::body::message(
                    e.body_error().value_or(static_files::body::BodySourceError::InvalidRange)));
                return PyResponse{};
        }
        // Reached only for a kind that the switch does not list; it is treated as not found.
        return not_found();
    }
    PyResponse r;
    r.status = planned->plan.status;
    for (const auto& h : planned->plan.headers) r.headers.set(h.name, h.value);
    r.body.value = std::move(planned->body);
    return r;
}

constexpr py::Param kRespondParams[] = {
    {"method", py::required}, {"target", py::required}, {"headers"},
    {"has_body"},             {"remote_addr"},          {"http_version"}};
constexpr py::Signature kRespond{"respond", kRespondParams};

// The checks run in a fixed order: argument types first, then method, target and body. A POST with
// a bad target is therefore reported as a method error.
PyObject* respond(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kRespond.parse(args, nargs, kwnames, a)) return nullptr;
        auto method = a.str(0);
        if (!method) return nullptr;
        auto target = a.str(1);
        if (!target) return nullptr;
        auto headers = header_map_from_optional(a.get(2), a.where(2));
        if (!headers) return nullptr;
        auto has_body = a.boolean_or(3, false);
        if (!has_body) return nullptr;
        // Accepted for the shape of a request; they change nothing.
        if (!a.str_or_none(4)) return nullptr;
        if (!a.str_or_none(5)) return nullptr;

        // The comparison is case-sensitive, so "get" is refused like an unsupported method.
        const bool is_head = *method == "HEAD";
        if (!is_head && *method != "GET") {
            return ServerRequestError::into_py_err(
                ServerRequestError::MethodNotAllowed{"GET, HEAD"});
        }
        // The test for empty has to come first, because front() on an empty string is undefined.
        if (target->empty() || target->front() != '/') {
            return ServerRequestError::into_py_err(
                ServerRequestError::TargetInvalid{"target must start with '/'"});
        }
        if (*has_body) return ServerRequestError::into_py_err(ServerRequestError::BodyNotAllowed{});

        // With the GIL held throughout: a daemon thread that gave it up here could be
        // ended at interpreter exit in a frame that cannot be unwound.
        const sr::SecureRoot& root = kStaticResponder.unwrap(self).root;
        std::optional<std::string> body_error;
        auto outcome = answer(root, *target, is_head, *headers, body_error);
        if (!outcome) return ServerRequestError::into_py_err(std::move(outcome).error());
        // Tested before the response is used: with a body error the outcome still counts as a
        // success but holds only the placeholder.
        if (body_error) return py::runtime_error(fmt::format("body error: {}", *body_error));
        return new_response_object(std::move(*outcome)).release();
    });
}

// The two flags have to match the parameters of respond: an argument array with its count, and a
// tuple of keyword names. CPython takes the text before "--" in the doc string as the signature
// shown to introspection.
PyMethodDef kMethods[] = {
    {"respond", py::cfunc(respond), METH_FASTCALL | METH_KEYWORDS,
     "respond($self, method, target, headers=None, has_body=False, remote_addr=None, "
     "http_version=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// There is no getset slot, so the root is fixed when the object is made.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&responder_new)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

}  // namespace

py::Class<PyStaticResponder> kStaticResponder{
    {"builtins.StaticResponder", "StaticResponder(root)\n--\n\n", kSlots}};

}  // namespace corvane::native
