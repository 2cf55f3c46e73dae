#pragma once
// Module functions over the request-line primitives and the cheap request checks.

#include "py/python.hpp"

namespace corvane::native {

extern PyMethodDef kValidateMethodDef;         // validate_method(method)
extern PyMethodDef kValidateRequestBodyDef;    // validate_request_body(content_length=None, ...)
extern PyMethodDef kValidateRequestTargetDef;  // validate_request_target(target)
extern PyMethodDef kParseMethodDef;            // parse_method(value)
extern PyMethodDef kParseHttpVersionDef;       // parse_http_version(value)

}  // namespace corvane::native
