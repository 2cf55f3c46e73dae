/*
 * Builds the Python type objects and function objects of the class layer. create_type copies the
 * definition's slots, adds the ones it lacks and passes the finished table to the interpreter;
 * no_constructor is the tp_new it installs where the definition has none. When a Python call
 * fails, the result is null or an empty Ref with the exception left set.
 */
#include "py/types.hpp"

#include <vector>

#include "py/errors.hpp"

namespace corvane::py {

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    Ref name = Ref::steal(PyType_GetName(type));
    if (!name) return nullptr;
    PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
    return nullptr;
}

Ref function(PyMethodDef* def, PyObject* module) noexcept {
    // Stays empty for a null module, so PyCFunction_NewEx then gets null for both module and name.
    Ref name;
    if (module) {
        name = Ref::steal(PyModule_GetNameObject(module));
        if (!name) return {};
    }
    return Ref::steal(PyCFunction_NewEx(def, module, name.get()));
}

namespace detail {

PyObject* create_type(const ClassDef& def, int basicsize, destructor dealloc,
                      traverseproc traverse, inquiry clear, PyObject* module, PyObject* bases) {
    return guard([&]() -> PyObject* {
        std::vector<PyType_Slot> slots;
        bool has_new = false, has_dealloc = false, has_doc = false;
        for (PyType_Slot* s = def.slots; s && s->slot != 0; ++s) {
            has_new |= s->slot == Py_tp_new;
            has_dealloc |= s->slot == Py_tp_dealloc;
            has_doc |= s->slot == Py_tp_doc;
            slots.push_back(*s);
        }
        if (!has_dealloc) slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
        // Without this the type would inherit its base's tp_new; with that of object, a call would
        // give an instance whose T was never constructed, yet dealloc would destroy it.
        if (!has_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor)});
        // Always a doc, even an empty one, so __doc__ is "" rather than None.
        if (!has_doc) slots.push_back({Py_tp_doc, const_cast<char*>(def.doc ? def.doc : "")});
        unsigned long flags = Py_TPFLAGS_DEFAULT | def.flags;
        if (traverse) {
            flags |= Py_TPFLAGS_HAVE_GC;
            slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(traverse)});
            slots.push_back({Py_tp_clear, reinterpret_cast<void*>(clear)});
        }
        // The terminator goes in last because the interpreter stops reading at slot 0.
        slots.push_back({0, nullptr});
        PyType_Spec spec{def.name, basicsize, 0, static_cast<unsigned int>(flags), slots.data()};
        return PyType_FromModuleAndSpec(module, &spec, bases);
    });
}

}  // namespace detail
}  // namespace corvane::py
