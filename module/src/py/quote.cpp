/*
 * Turns text into a double-quoted, escaped form for display. quoted() decodes one code point at a
 * time and hands it to append_char, which picks a short escape, the plain character or a hex
 * escape; bytes that do not decode are written by quoted() itself. The combining-mark test calls
 * Python's unicodedata, and a failure there clears the Python error and counts as no mark.
 */
#include "py/quote.hpp"

#include <fmt/format.h>

#include "py/python.hpp"
#include "py/ref.hpp"
#include "util/utf8.hpp"

namespace corvane::py {

namespace {

// unicodedata.category, looked up once; empty when the module cannot be loaded
// (marks are then shown unescaped rather than failing the repr).
PyObject* category_fn() noexcept {
    // The initialiser runs once, so a failed lookup is remembered as null too and not tried again.
    static PyObject* fn = [] {
        Ref mod = Ref::steal(PyImport_ImportModule("unicodedata"));
        PyObject* got = mod ? PyObject_GetAttrString(mod.get(), "category") : nullptr;
        if (!got) PyErr_Clear();
        return got;  // kept for the life of the process
    }();
    return fn;
}

// General category M* (Mn, Mc, Me).
bool is_combining_mark(char32_t c) noexcept {
    PyObject* fn = category_fn();
    if (!fn) return false;
    Ref ch = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
    Ref cat = ch ? Ref::steal(PyObject_CallOneArg(fn, ch.get())) : Ref();
    if (!cat) {
        PyErr_Clear();
        return false;
    }
    const char* s = PyUnicode_Check(cat.get()) ? PyUnicode_AsUTF8(cat.get()) : nullptr;
    if (!s) PyErr_Clear();
    return s && s[0] == 'M';
}

void append_char(std::string& out, char32_t c) {
    switch (c) {
        case U'"': out += "\\\""; return;
        case U'\\': out += "\\\\"; return;
        case U'\t': out += "\\t"; return;
        case U'\r': out += "\\r"; return;
        case U'\n': out += "\\n"; return;
        case U'\0': out += "\\0"; return;
        default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
        out.push_back(static_cast<char>(c));
        return;
    }
    if (c < 0x80 || !Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(c)) || is_combining_mark(c)) {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        return;
    }
    util::utf8::append(out, c);
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (auto c = util::utf8::decode_next(text, pos)) {
            append_char(out, *c);
            continue;
        }
        // One byte is consumed per failed decode, so the loop keeps advancing and decoding resumes
        // at the next byte: a lone 0xFF gives \xFF.
        fmt::format_to(std::back_inserter(out), "\\x{:02X}",
                       static_cast<unsigned char>(text[pos]));
        ++pos;
    }
    out.push_back('"');
    return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quoted(items[i]);
    }
    out += "]";
    return out;
}

}  // namespace corvane::py
