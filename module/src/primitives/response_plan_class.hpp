#pragma once
// ResponsePlan: a planned static answer (status, headers, which part of the file is
// the body), and the planning methods of ResolvedFile that make one or turn one into
// a BodySource.

#include "static_files/planner.hpp"
#include "py/python.hpp"
#include "py/types.hpp"

namespace corvane::native {

using PyResponsePlan = static_files::response::StaticResponsePlan;

extern py::Class<PyResponsePlan> kResponsePlan;

// ResolvedFile.plan_response(method="GET", headers=None)
PyObject* plan_response_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) noexcept;
// ResolvedFile.plan_conditional_response(method="GET", headers=None)
PyObject* plan_conditional_response_method(PyObject* self, PyObject* const* args,
                                           Py_ssize_t nargs, PyObject* kwnames) noexcept;
// ResolvedFile.body_for_plan(plan)
PyObject* body_for_plan_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) noexcept;

}  // namespace corvane::native
