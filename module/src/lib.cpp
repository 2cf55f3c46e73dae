// Entry point of the extension module corvane._native.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" PyMODINIT_FUNC PyInit__native() { return PyModule_Create(&native_module); }
