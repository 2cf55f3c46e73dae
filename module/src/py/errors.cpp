/*
 * Sets, takes and restores the interpreter's pending exception. The message helpers funnel into
 * raise(), and the returned Raised holds no data: the exception itself lives in the interpreter.
 * take_exception and restore_exception form a pair that lets raise_from_current and
 * describe_current call Python code with a clear error state in between. They also hide the change
 * of C API at Python 3.12, from a type, value and traceback triple to a single instance.
 */
#include "py/errors.hpp"

#include <fmt/format.h>

#include "py/convert.hpp"

namespace corvane::py {

namespace {

// Message texts may come from the system (strerror) or from user input echoed back;
// an undecodable byte must not turn into a second error.
Ref message_text(std::string_view message) noexcept { return str_lossy(message); }

}  // namespace

Raised raise(PyObject* type, std::string_view message) noexcept {
    Ref text = message_text(message);
    // If the text could not be made, the exception from that failure stays pending, so Raised
    // still holds true.
    if (text) PyErr_SetObject(type, text.get());
    return {};
}

Raised raise_args(PyObject* type, Ref args) noexcept {
    // Empty `args` means building the tuple failed and its exception is already pending; leave
    // that one in place.
    if (args) PyErr_SetObject(type, args.get());
    return {};
}

Raised raise_from_current(PyObject* type, std::string_view message) noexcept {
    // Taken first because the calls below must not run with an exception set. If one of them
    // fails, its error replaces the cause.
    Ref cause = take_exception();
    Ref text = message_text(message);
    if (!text) return {};
    Ref exc = Ref::steal(PyObject_CallOneArg(type, text.get()));
    if (!exc) return {};
    if (cause && PyExceptionInstance_Check(exc.get())) {
        // Both setters steal a reference, so the context gets a copy and the cause gets the
        // original.
        PyException_SetContext(exc.get(), Ref(cause).release());
        PyException_SetCause(exc.get(), cause.release());
    }
    restore_exception(std::move(exc));
    return {};
}

Raised type_error(std::string_view message) noexcept { return raise(PyExc_TypeError, message); }
Raised value_error(std::string_view message) noexcept { return raise(PyExc_ValueError, message); }
Raised overflow_error(std::string_view message) noexcept {
    return raise(PyExc_OverflowError, message);
}
Raised runtime_error(std::string_view message) noexcept {
    return raise(PyExc_RuntimeError, message);
}
Raised system_error(std::string_view message) noexcept {
    return raise(PyExc_SystemError, message);
}

Ref take_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return {};
    // The fetched value may not be an instance yet; normalising makes it one. The traceback
    // travels separately, so it is attached before its own reference is dropped.
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
#endif
}

void restore_exception(Ref exc) noexcept {
    if (!exc) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
    // PyErr_Restore steals all three references, and Py_TYPE only borrows the type.
    Py_INCREF(type);
    PyObject* tb = PyException_GetTraceback(exc.get());
    PyErr_Restore(type, exc.release(), tb);
#endif
}

std::string describe_current() noexcept {
    Ref exc = take_exception();
    if (!exc) return {};
    std::string out;
    try {
        Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(exc.get())));
        Ref text = Ref::steal(PyObject_Str(exc.get()));
        const char* n = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
        const char* t = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
        // Drops errors from a failing __str__ or from text that is not valid UTF-8; `n` and `t`
        // stay usable while `name` and `text` live.
        PyErr_Clear();
        out = n ? n : "exception";
        // An exception without a message gives just "ValueError", with no trailing colon.
        if (t && *t) out = fmt::format("{}: {}", out, t);
    } catch (...) {
        out = "exception";
    }
    restore_exception(std::move(exc));
    return out;
}

Ref new_exception_class(const char* dotted_name, const char* doc, PyObject* base) noexcept {
    return Ref::steal(PyErr_NewExceptionWithDoc(dotted_name, doc, base, nullptr));
}

void set_from_cpp_exception(std::exception_ptr e) noexcept {
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& ex) {
        PyErr_Format(PyExc_SystemError, "internal error: %s", ex.what());
    } catch (...) {
        system_error("internal error");
    }
}

}  // namespace corvane::py
