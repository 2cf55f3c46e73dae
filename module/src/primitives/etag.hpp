#pragma once
// The module function generate_etag: the weak entity tag of a resolved file.

#include "py/python.hpp"

namespace corvane::native {

extern PyMethodDef kGenerateEtagDef;

}  // namespace corvane::native
