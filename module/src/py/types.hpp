#pragma once
// Heap types around C++ values.
//
// A Python class here is a `Class<T>`: instances are `Instance<T>` (the object
// header followed by a T), the type object is built from a PyType_Spec on first use
// and kept for the life of the process. The class is final unless its definition
// adds Py_TPFLAGS_BASETYPE; without a Py_tp_new slot, calling it raises TypeError
// "No constructor defined for {name}".
//
//   PyMethodDef kMethodMethods[] = {..., {nullptr}};
//   PyType_Slot kMethodSlots[] = {{Py_tp_new, (void*)method_new},
//                                 {Py_tp_methods, kMethodMethods}, {0, nullptr}};
//   inline py::Class<http::Method> kMethod{{
//       "builtins.Method", "Method(value)\n--\n\n", kMethodSlots}};
//
//   kMethod.type(module)                       // create (module body) or get
//   kMethod.wrap(http::Method::get())    // new instance, Ref
//   kMethod.unwrap(self)                       // T&
//
// The doc text "Name(params)\n--\n\n" publishes `__text_signature__` "(params)"
// and leaves `__doc__` empty; methods do the same with "name($self, x)\n--\n\n".
// A T that holds Python references provides `int traverse(visitproc, void*)` and
// `void clear()`; the type then takes part in garbage collection.

#include <concepts>
#include <new>
#include <type_traits>
#include <utility>

#include "py/convert.hpp"
#include "py/python.hpp"
#include "py/ref.hpp"

namespace corvane::py {

template <class T>
struct Instance {
    PyObject_HEAD
    T value;
};

struct ClassDef {
    const char* name;            // "builtins.Name": __module__ "builtins", __name__ "Name"
    const char* doc;             // "" or "Name(params)\n--\n\n"
    PyType_Slot* slots;          // ends with {0, nullptr}; arrays it points to are static
    unsigned long flags = 0;     // added to Py_TPFLAGS_DEFAULT, e.g. Py_TPFLAGS_BASETYPE
};

template <class T>
concept Traversable = requires(T& t, visitproc visit, void* arg) {
    { t.traverse(visit, arg) } -> std::same_as<int>;
    t.clear();
};

// A METH_FASTCALL (| METH_KEYWORDS) or METH_NOARGS function as the PyCFunction
// that PyMethodDef stores (through void(*)() so -Wcast-function-type stays quiet):
//   {"parse", py::cfunc(parse_fn), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc}
template <class F>
    requires std::is_function_v<F>
PyCFunction cfunc(F* fn) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// A built-in function object for the (static) method definition `def`, bound to
// `module` like the functions of a module's own table. Use METH_FASTCALL |
// METH_KEYWORDS and a doc of "name(params)\n--\n\n" for a text signature.
Ref function(PyMethodDef* def, PyObject* module) noexcept;

// tp_new of a class without a constructor.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;

namespace detail {
// Builds the type from `def` plus the slots that the layer provides (dealloc, doc,
// new, traverse, clear) where the definition has none. New reference or null.
PyObject* create_type(const ClassDef& def, int basicsize, destructor dealloc,
                      traverseproc traverse, inquiry clear, PyObject* module, PyObject* bases);
}  // namespace detail

template <class T>
class Class {
    static_assert(std::is_nothrow_move_constructible_v<T>);

public:
    constexpr explicit Class(ClassDef def) noexcept : def_(def) {}
    Class(const Class&) = delete;
    Class& operator=(const Class&) = delete;

    // The type object; created on first use from the definition (GIL held). Null with
    // an exception set when the interpreter refuses it. Borrowed: the class keeps it.
    PyTypeObject* type(PyObject* module, PyObject* bases = nullptr) noexcept {
        if (type_) return type_;
        PyObject* made = detail::create_type(def_, static_cast<int>(sizeof(Instance<T>)),
                                             &dealloc, traverse_slot(), clear_slot(), module,
                                             bases);
        if (!made) return nullptr;
        // Creating a type can run Python code and let another thread get here first:
        // keep the one stored.
        if (type_) {
            Py_DECREF(made);
            return type_;
        }
        type_ = reinterpret_cast<PyTypeObject*>(made);
        return type_;
    }
    // "builtins.Name", as in the definition.
    const char* name() const noexcept { return def_.name; }
    // The type object if it exists yet.
    PyTypeObject* get() const noexcept { return type_; }

    bool check(PyObject* o) const noexcept { return type_ && PyObject_TypeCheck(o, type_); }

    // A new instance of this class (or of `type`, a subclass, from a tp_new) holding
    // `value`. Empty with an exception set on failure.
    Ref wrap(T value) const noexcept { return make(type_, std::move(value)); }
    static Ref make(PyTypeObject* type, T value) noexcept {
        if (!type) {
            PyErr_SetString(PyExc_SystemError, "class used before its type was created");
            return {};
        }
        PyObject* o = type->tp_alloc(type, 0);
        if (!o) return {};
        ::new (static_cast<void*>(&reinterpret_cast<Instance<T>*>(o)->value)) T(std::move(value));
        return Ref::steal(o);
    }

    // The value inside an instance (which must be one: check first where unsure).
    static T& unwrap(PyObject* self) noexcept { return reinterpret_cast<Instance<T>*>(self)->value; }

private:
    static void dealloc(PyObject* self) noexcept {
        PyTypeObject* tp = Py_TYPE(self);
        if constexpr (Traversable<T>) PyObject_GC_UnTrack(self);
        unwrap(self).~T();
        tp->tp_free(self);
        Py_DECREF(tp);
    }
    static int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
        Py_VISIT(Py_TYPE(self));
        return unwrap(self).traverse(visit, arg);
    }
    static int clear(PyObject* self) noexcept {
        unwrap(self).clear();
        return 0;
    }
    static constexpr traverseproc traverse_slot() noexcept {
        if constexpr (Traversable<T>) return &traverse; else return nullptr;
    }
    static constexpr inquiry clear_slot() noexcept {
        if constexpr (Traversable<T>) return &clear; else return nullptr;
    }

    ClassDef def_;
    PyTypeObject* type_ = nullptr;
};

// tp_richcompare of a value class with equality only: == compares the values of two
// instances of `cls`; != is the negation of == (so it follows the other operand's
// __eq__ too); any other comparison, or == with another type, is NotImplemented.
template <class T>
PyObject* equality_richcompare(const Class<T>& cls, PyObject* self, PyObject* other,
                               int op) noexcept {
    switch (op) {
        case Py_EQ:
            if (!cls.check(other)) Py_RETURN_NOTIMPLEMENTED;
            return PyBool_FromLong(cls.unwrap(self) == cls.unwrap(other));
        case Py_NE: {
            const int eq = PyObject_RichCompareBool(self, other, Py_EQ);
            if (eq < 0) return nullptr;
            return PyBool_FromLong(!eq);
        }
        default:
            Py_RETURN_NOTIMPLEMENTED;
    }
}

// One variant of a class family (an error with one class per case): `cls` made a
// subclass of `base`, with `match_args` (the names `match` binds by position) as its
// __match_args__, and reachable as `base.<attr>`. False with an exception set.
template <class T>
bool attach_variant(Class<T>& cls, PyObject* module, PyObject* base, const char* attr,
                    const Ref& match_args) noexcept {
    PyTypeObject* type = cls.type(module, base);
    if (!type || !match_args) return false;
    auto* type_obj = reinterpret_cast<PyObject*>(type);
    return PyObject_SetAttrString(type_obj, "__match_args__", match_args.get()) == 0 &&
           PyObject_SetAttrString(base, attr, type_obj) == 0;
}

namespace detail {
template <class M>
struct MemberOf;
template <class T, class V>
struct MemberOf<V T::*> {
    using Owner = T;
};
}  // namespace detail

// The getter (Py_tp_getset) of a text member of a Class<T> value, named by its member
// pointer: a str, or None for an empty optional.
//   {"path", py::text_getter<&PyCanonicalRequest::path>, nullptr, nullptr, nullptr}
template <auto Member>
PyObject* text_getter(PyObject* self, void*) noexcept {
    using Owner = typename detail::MemberOf<decltype(Member)>::Owner;
    const auto& value = Class<Owner>::unwrap(self).*Member;
    if constexpr (requires { value.has_value(); }) {
        return str_or_none(value).release();
    } else {
        return str(value).release();
    }
}

}  // namespace corvane::py
