/*
 * Carries a resolved file from request to response body: a planning method yields a ResponsePlan,
 * and a later call turns that plan into a BodySource. The two planning methods share their
 * argument reading and one call into the planner; they differ in whether conditional and range
 * headers reach it. Planning reads only facts stored at resolution, so it may be repeated, while
 * making a body takes the open file out of the resolved file's slot, which succeeds once. A
 * failure leaves a Python exception pending and returns null.
 */
#include "primitives/response_plan_class.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "exceptions.hpp"
#include "util/ascii.hpp"
#include "static_files/body.hpp"
#include "primitives/body_source_class.hpp"
#include "primitives/header_block_class.hpp"
#include "primitives/method_class.hpp"
#include "primitives/resolved_classes.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/quote.hpp"

namespace corvane::native {

namespace response = static_files::response;
namespace sr = static_files::secure_root;

namespace {

// The variant index is cast straight to BodyKind, so the alternatives of PlanBody::value and the
// enumerators must keep the same order. Reordering one alone still compiles and reports wrong
// names.
std::string_view body_kind_text(const response::PlanBody& body) noexcept {
    return static_files::body::snake_name(static_cast<static_files::body::BodyKind>(body.value.index()));
}

// --- ResponsePlan -------------------------------------------------------------------

PyObject* get_status(PyObject* self, void*) noexcept {
    return py::integer(kResponsePlan.unwrap(self).status).release();
}

// The list is built anew on each read, as (name, value) tuples in the plan's order. Python code
// that changes the list does not change the plan.
PyObject* get_headers(PyObject* self, void*) noexcept {
    return py::list_of(kResponsePlan.unwrap(self).headers, [](const auto& h) {
               return py::tuple(py::str_lossy(h.name), py::str_lossy(h.value));
           })
        .release();
}

PyObject* get_body_kind(PyObject* self, void*) noexcept {
    return py::str(body_kind_text(kResponsePlan.unwrap(self).body)).release();
}

// None for a body that is not a FileRange, otherwise the plan's own (start, end) pair without
// adjustment.
PyObject* get_range(PyObject* self, void*) noexcept {
    const auto* range = kResponsePlan.unwrap(self).body.get_if<response::PlanBody::FileRange>();
    if (!range) return py::none().release();
    return py::tuple(py::integer(range->start), py::integer(range->end)).release();
}

PyObject* plan_repr(PyObject* self) noexcept {
    // fmt::format may throw, and an exception leaving a noexcept function would end the process,
    // hence the guard around the formatting.
    return py::guard([&]() -> PyObject* {
        const auto& plan = kResponsePlan.unwrap(self);
        return py::str(fmt::format("ResponsePlan(status={}, body_kind={})", plan.status,
                                   py::quoted(body_kind_text(plan.body))))
            .release();
    });
}

// The third column is the setter; null there makes each attribute read-only.
PyGetSetDef kGetSet[] = {
    {"status", get_status, nullptr, nullptr, nullptr},
    {"headers", get_headers, nullptr, nullptr, nullptr},
    {"body_kind", get_body_kind, nullptr, nullptr, nullptr},
    {"range", get_range, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_getset, kGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(&plan_repr)},
    {0, nullptr},
};

// --- planning -----------------------------------------------------------------------

struct PlanArgs {
    // True for HEAD alone; other methods that parse_method accepts leave it false.
    bool is_head = false;
    HeaderPairs headers;
};

constexpr py::Param kPlanParams[] = {{"method"}, {"headers"}};
// Both signatures share the parameter table and differ only in the name, so argument errors
// mention the method that was called.
constexpr py::Signature kPlan{"plan_response", kPlanParams};
constexpr py::Signature kPlanConditional{"plan_conditional_response", kPlanParams};

// Arguments, then the header pairs, then the method: a call with bad headers and a
// bad method reports the headers.
py::Result<PlanArgs> read_plan_args(const py::Signature& sig, PyObject* const* args,
                                    Py_ssize_t nargs, PyObject* kwnames) {
    py::Args a;
    if (!sig.parse(args, nargs, kwnames, a)) return py::fail();
    // The method is only converted to text here and interpreted last, so a value that cannot be
    // converted fails before the headers are looked at, an unknown method name after them.
    auto method = a.str_or(0, "GET");
    if (!method) return py::fail();
    // An omitted list arrives as a null pointer, not as None.
    auto pairs = headers_from_list(a.get(1), a.where(1));
    if (!pairs) return py::fail();
    auto checked = parse_method(*method);
    if (!checked) return py::fail();
    return PlanArgs{*checked == StaticMethod::Head, std::move(*pairs)};
}

// Works from the stat data and content type stored at resolution and leaves the slot alone, so a
// file can still be planned after its body was taken. A nullopt header stands for one the request
// did not send.
PyObject* plan(PyObject* self, const PlanArgs& args, std::optional<std::string_view> if_none_match,
               std::optional<std::string_view> if_modified_since,
               std::optional<std::string_view> range, std::optional<std::string_view> if_range) {
    const PyResolvedFile& file = kResolvedFile.unwrap(self);
    return kResponsePlan
        .wrap(static_files::planner::plan_file_response(args.is_head, file.metadata,
                                                      file.content_type, if_none_match,
                                                      if_modified_since, range, if_range))
        .release();
}

}  // namespace

py::Class<PyResponsePlan> kResponsePlan{{"builtins.ResponsePlan", "", kSlots}};

// Of the arguments, only the method shapes the plan: a "range" of "bytes=0-9" gives the same
// result as no headers at all, though a header list that cannot be read still fails the call.
PyObject* plan_response_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) noexcept {
    return py::guard([&]() -> PyObject* {
        auto a = read_plan_args(kPlan, args, nargs, kwnames);
        if (!a) return nullptr;
        // Request headers are read (and checked) but never evaluated here.
        return plan(self, *a, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    });
}

PyObject* plan_conditional_response_method(PyObject* self, PyObject* const* args,
                                           Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::guard([&]() -> PyObject* {
        auto a = read_plan_args(kPlanConditional, args, nargs, kwnames);
        if (!a) return nullptr;
        // These are views, so whatever backs the header pairs must stay alive until plan() has
        // returned.
        std::optional<std::string_view> values[4];
        // The position in this table is the index into `values`, and the call below hands them on
        // by index. Changing the order here means changing it there.
        static constexpr std::string_view kNames[4] = {"if-none-match", "if-modified-since",
                                                       "range", "if-range"};
        // ASCII case folding gives the same matches as full Unicode lower-casing for
        // these four names; a later pair replaces an earlier one.
        for (const auto& [name, value] : a->headers) {
            // A pair named "Range" matches index 2 and so reaches the planner as `range`; a name
            // outside the table matches nothing and is dropped.
            for (std::size_t i = 0; i < 4; ++i)
                if (util::ascii::iequals(name, kNames[i])) values[i] = value;
        }
        return plan(self, *a, values[0], values[1], values[2], values[3]);
    });
}

constexpr py::Param kBodyParams[] = {{"plan", py::required}};
constexpr py::Signature kBodyForPlan{"body_for_plan", kBodyParams};

PyObject* body_for_plan_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kBodyForPlan.parse(args, nargs, kwnames, a)) return nullptr;
        // The argument is checked before the slot is touched, so a call with a wrong type does not
        // use up the open file.
        auto plan_obj = a.instance(0, kResponsePlan.get());
        if (!plan_obj) return nullptr;
        const auto& plan = kResponsePlan.unwrap(*plan_obj);
        PyResolvedFile& file = kResolvedFile.unwrap(self);
        // From here on the file is spent: if into_body() fails, the handle is already gone from
        // the slot and a second call reports "already_consumed".
        UniqueFd fd = file.slot->take();
        if (!fd)
            return raise(Exc::BodySourceError, "resolved file already consumed", "already_consumed");
        // Components and metadata are copied because the Python object goes on using its own; the
        // handle alone moves.
        sr::ResolvedFile core{{file.components, file.metadata, std::move(fd)}};
        auto body = std::move(core).into_body(plan);
        if (!body)
            return raise(Exc::BodySourceError, static_files::body::message(body.error()),
                         "body_source_error");
        return kBodySource.wrap(PyBodySource{std::move(*body)}).release();
    });
}

}  // namespace corvane::native
