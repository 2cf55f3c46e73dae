/*
 * Exposes a secure root directory to Python as an object built once from a path and an optional
 * policy. The constructor converts both arguments, opens the root, and moves it into the new
 * object; afterwards only its path can be read.
 */
#include "server/server_secure_root.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "server/static_policy_wrapper.hpp"

namespace corvane::native {

namespace sr = static_files::secure_root;

namespace {

constexpr py::Param kNewParams[] = {{"path", py::required}, {"policy"}};
constexpr py::Signature kNew{"ServerSecureRoot", kNewParams};

PyObject* secure_root_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kNew.parse(args, kwargs, a)) return nullptr;
        auto path = a.str(0);
        if (!path) return nullptr;
        // The policy is converted before the directory is opened, so a bad policy fails without
        // touching the file system.
        auto policy = static_policy_arg(a.get(1), a.where(1));
        if (!policy) return nullptr;
        const std::filesystem::path fs_path{std::string(*path)};
        // The GIL stays held, as for every static object (see StaticResponder.respond).
        std::optional<Result<sr::SecureRoot, IoError>> root;
        root.emplace(sr::SecureRoot::create(fs_path, *policy));
        // An I/O failure reaches Python as ValueError, not OSError, with the cause in its text.
        if (!*root) {
            return py::value_error(
                fmt::format("failed to create secure root: {}", root->error().to_string()));
        }
        return kServerSecureRoot.make(type, PyServerSecureRoot{std::move(**root)}).release();
    });
}

PyObject* get_root_path(PyObject* self, void*) noexcept {
    return py::guard([&] {
        // POSIX paths are bytes that need not be valid UTF-8, hence the lossy conversion; the
        // string may not lead back to the same directory.
        return py::str_lossy(kServerSecureRoot.unwrap(self).root.root().root_path().native())
            .release();
    });
}

// The null setter makes root_path read-only.
PyGetSetDef kGetSet[] = {
    {"root_path", get_root_path, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&secure_root_new)},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

}  // namespace

py::Class<PyServerSecureRoot> kServerSecureRoot{
    {"builtins.ServerSecureRoot", "ServerSecureRoot(path, policy=None)\n--\n\n", kSlots}};

}  // namespace corvane::native
