/*
 * Presents the outcome of a secure path lookup to Python as a tagged resource: a file, a
 * directory, not found, or a denial with its reason. wrap_resolved converts the core result into
 * that variant and also wraps child lookups, so a directory can lead to further resources. A file
 * keeps its descriptor in a slot, while copies of a directory share one resolved directory.
 * Listing and child lookup first recheck the kept directory, do their blocking work without the
 * GIL, and raise or build Python objects only once the GIL is held again.
 */
#include "primitives/resolved_classes.hpp"

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "exceptions.hpp"
#include "fs/unix.hpp"
#include "static_files/planner.hpp"
#include "primitives/response_plan_class.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/quote.hpp"

namespace corvane::native {

namespace sr = static_files::secure_root;

namespace {

// The Python listing bound of a directory.
constexpr std::uint64_t kListingLimit = 4096;

py::Ref str_list(const std::vector<std::string>& items) {
    return py::list_of(items, [](const std::string& item) { return py::str(item); });
}

// Raised by the getters that suit a single kind when the resource is of another, so Python callers
// test `kind` or an `is_` flag first.
py::Raised raise_not(std::string_view message, std::string_view code) {
    return raise(Exc::CorvaneError, message, code);
}

// --- ResolvedResource -------------------------------------------------------------

const char* kind_text(const PyResolvedResource& v) noexcept {
    // The numbers follow the order of the variant's alternatives. The rr_is<0> to rr_is<3> entries
    // in kResourceGetSet rely on the same order, so reordering the variant means changing both
    // places.
    switch (v.index()) {
        case 0: return "file";
        case 1: return "directory";
        case 2: return "not_found";
        default: return "denied";
    }
}

PyObject* rr_kind(PyObject* self, void*) noexcept {
    return py::str(kind_text(kResolvedResource.unwrap(self))).release();
}

template <std::size_t Index>
PyObject* rr_is(PyObject* self, void*) noexcept {
    return py::boolean(kResolvedResource.unwrap(self).index() == Index).release();
}

PyObject* rr_file(PyObject* self, void*) noexcept {
    return py::guard([&]() -> PyObject* {
        auto* file = std::get_if<PyResolvedFile>(&kResolvedResource.unwrap(self));
        if (!file) return raise_not("resource is not a file", "not_a_file");
        // The components, content type and metadata are copied and stay with the resource, but the
        // slot's content is taken out and put into a new slot owned by the returned file. The
        // resource therefore still reports kind "file" afterwards.
        PyResolvedFile copy{file->components, file->content_type, file->metadata,
                               std::make_unique<FileSlot>(file->slot->take())};
        return kResolvedFile.wrap(std::move(copy)).release();
    });
}

PyObject* rr_directory(PyObject* self, void*) noexcept {
    return py::guard([&]() -> PyObject* {
        auto* dir = std::get_if<PyResolvedDirectory>(&kResolvedResource.unwrap(self));
        if (!dir) return raise_not("resource is not a directory", "not_a_directory");
        // Unlike the file getter this takes nothing away: the copy shares the same resolved
        // directory, so the attribute can be read repeatedly.
        return kResolvedDirectory.wrap(*dir).release();
    });
}

// Returns a (message, code) tuple, and raises for the other three kinds.
PyObject* rr_denied_reason(PyObject* self, void*) noexcept {
    auto* reason = std::get_if<sr::DenialReason>(&kResolvedResource.unwrap(self));
    if (!reason) return raise_not("resource is not denied", "not_denied");
    return py::tuple(py::str(reason->message()), py::str(reason->code())).release();
}

PyObject* rr_repr(PyObject* self) noexcept {
    return py::guard([&]() -> PyObject* {
        const auto& v = kResolvedResource.unwrap(self);
        if (auto* reason = std::get_if<sr::DenialReason>(&v))
            return py::str(fmt::format("ResolvedResource(kind='denied', reason={})",
                                       py::quoted(reason->message())))
                .release();
        return py::str(fmt::format("ResolvedResource(kind='{}')", kind_text(v))).release();
    });
}

PyGetSetDef kResourceGetSet[] = {
    {"kind", rr_kind, nullptr, nullptr, nullptr},
    {"is_file", rr_is<0>, nullptr, nullptr, nullptr},
    {"is_directory", rr_is<1>, nullptr, nullptr, nullptr},
    {"is_not_found", rr_is<2>, nullptr, nullptr, nullptr},
    {"is_denied", rr_is<3>, nullptr, nullptr, nullptr},
    {"file", rr_file, nullptr, nullptr, nullptr},
    {"directory", rr_directory, nullptr, nullptr, nullptr},
    {"denied_reason", rr_denied_reason, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kResourceSlots[] = {
    {Py_tp_getset, kResourceGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(&rr_repr)},
    {0, nullptr},
};

// --- ResolvedFile -----------------------------------------------------------------

PyObject* rf_length(PyObject* self, void*) noexcept {
    return py::integer(static_cast<std::uint64_t>(kResolvedFile.unwrap(self).metadata.st_size))
        .release();
}

PyObject* rf_modified(PyObject* self, void*) noexcept {
    const auto meta = static_files::planner::FileMetadata::from_stat(kResolvedFile.unwrap(self).metadata);
    // None stands both for a missing time and for one before 1970.
    if (!meta.modified || meta.modified->seconds < 0) return py::none().release();
    // Seconds 1700000000 with 500000000 nanoseconds give 1700000000.5. A double of that size has
    // steps of about 240 nanoseconds, so two very close times can come out equal.
    return py::floating(static_cast<double>(meta.modified->seconds) +
                        static_cast<double>(meta.modified->nanos) / 1e9)
        .release();
}

PyObject* rf_content_type(PyObject* self, void*) noexcept {
    return py::str(kResolvedFile.unwrap(self).content_type).release();
}

PyObject* rf_components(PyObject* self, void*) noexcept {
    return py::guard([&] { return str_list(kResolvedFile.unwrap(self).components).release(); });
}

PyObject* rf_repr(PyObject* self) noexcept {
    return py::guard([&]() -> PyObject* {
        const auto& f = kResolvedFile.unwrap(self);
        return py::str(fmt::format("ResolvedFile(length={}, content_type={})",
                                   static_cast<std::uint64_t>(f.metadata.st_size),
                                   py::quoted(f.content_type)))
            .release();
    });
}

// The defaults shown in these texts are only the displayed signature; they do not supply values to
// the functions.
PyMethodDef kFileMethods[] = {
    {"plan_response", py::cfunc(plan_response_method), METH_FASTCALL | METH_KEYWORDS,
     "plan_response($self, method=\"GET\", headers=None)\n--\n\n"},
    {"plan_conditional_response", py::cfunc(plan_conditional_response_method),
     METH_FASTCALL | METH_KEYWORDS,
     "plan_conditional_response($self, method=\"GET\", headers=None)\n--\n\n"},
    {"body_for_plan", py::cfunc(body_for_plan_method), METH_FASTCALL | METH_KEYWORDS,
     "body_for_plan($self, plan)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kFileGetSet[] = {
    {"length", rf_length, nullptr, nullptr, nullptr},
    {"modified", rf_modified, nullptr, nullptr, nullptr},
    {"content_type", rf_content_type, nullptr, nullptr, nullptr},
    {"safe_relative_components", rf_components, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kFileSlots[] = {
    {Py_tp_methods, kFileMethods},
    {Py_tp_getset, kFileGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(&rf_repr)},
    {0, nullptr},
};

// --- ResolvedDirectory --------------------------------------------------------------

// Why a kept directory can no longer be used.
struct DirectoryGone {
    std::optional<IoError> io;  // empty: it is no longer a directory of the root
};

// EMFILE is the limit of the process and ENFILE that of the system. Together with ENOMEM they
// signal a passing shortage and say nothing about the directory itself.
bool out_of_descriptors(int e) noexcept { return e == EMFILE || e == ENFILE || e == ENOMEM; }

// The kept directory must still exist and still lie inside the root: a directory
// removed, or moved out of the root, since it was resolved is not one of its
// directories any more. Blocking; runs without the GIL.
std::optional<DirectoryGone> check_directory(const PyResolvedDirectory& d) {
    // Asks about the open descriptor, not a path, so it examines the very directory that was
    // resolved, even if that has been renamed.
    auto st = fs::unix::stat_fd(d.dir->dir.get());
    if (!st) return DirectoryGone{IoError::from_errno(st.error())};
    // An open descriptor keeps a removed directory's inode alive, so the stat above still
    // succeeds; a link count of zero is what shows the removal.
    if (!S_ISDIR(st->st_mode) || st->st_nlink == 0) return DirectoryGone{};
    // Without /proc the kernel's paths cannot be read; the walk that found the
    // directory already kept it inside the root.
    auto dir_path = fs::unix::descriptor_path(d.dir->dir.get());
    // Both paths are read afresh on each check. If the root itself is renamed from /srv/a to
    // /srv/b, the paths of root and directory change together and the directory still counts as
    // inside.
    auto root_path = fs::unix::descriptor_path(d.root.root().root_dir());
    if (!dir_path || !root_path) {
        const int e = !dir_path ? dir_path.error() : root_path.error();
        // A shortage must not pass for a missing /proc, or the containment check would be skipped
        // whenever descriptors run out. It is reported as an I/O error, while any other failure
        // accepts the directory.
        if (out_of_descriptors(e)) return DirectoryGone{IoError::from_errno(e)};
        return std::nullopt;
    }
    // With the root at /srv/www, a directory moved from /srv/www/a to /tmp/a now has a path
    // outside the root and is treated as gone.
    if (!fs::unix::is_within(*dir_path, *root_path)) return DirectoryGone{};
    return std::nullopt;
}

// A stored error becomes the matching I/O exception; an empty one means the directory was removed
// or moved, or is no directory, and gives SecureRootError. Needs the GIL, so it is called after
// the unlocked section.
py::Raised raise_gone(DirectoryGone gone) {
    if (gone.io) return io_err_to_pyerr(std::move(*gone.io));
    return raise(Exc::SecureRootError, "path does not resolve to a directory", "not_a_directory");
}

PyObject* rd_components(PyObject* self, void*) noexcept {
    return py::guard(
        [&] { return str_list(kResolvedDirectory.unwrap(self).dir->segments).release(); });
}

PyObject* rd_list(PyObject* self, PyObject*) noexcept {
    return py::guard([&]() -> PyObject* {
        // A copy, so the work below holds its own share of the directory and does not depend on
        // the Python object while other threads run.
        const PyResolvedDirectory d = kResolvedDirectory.unwrap(self);
        // Both results are declared outside the inner block so that they outlast it and can be
        // turned into Python objects afterwards.
        std::optional<DirectoryGone> gone;
        std::optional<Result<fs::Listing, IoError>> listing;
        {
            // The GIL is released until the end of this block, so nothing inside may touch a
            // Python object.
            py::AllowThreads nogil;
            gone = check_directory(d);
            // The listing is attempted only if the check passed, so `listing` is empty exactly
            // when `gone` is set. That is why `gone` is tested first below.
            if (!gone) listing.emplace(d.dir->list(d.root, kListingLimit));
        }
        if (gone) return raise_gone(std::move(*gone));
        if (!*listing) return io_err_to_pyerr(std::move(*listing).error());
        // Unix file names are bytes that need not be valid UTF-8, so names go through the lossy
        // conversion and one odd name does not fail the whole listing.
        return py::list_of(**listing, [](const auto& entry) {
                   return py::tuple(py::str_lossy(entry.name), py::boolean(entry.is_dir));
               })
            .release();
    });
}

constexpr py::Param kChildParams[] = {{"child", py::required}};
constexpr py::Signature kResolveChild{"resolve_child", kChildParams};

PyObject* rd_resolve_child(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept {
    return py::guard([&]() -> PyObject* {
        py::Args a;
        if (!kResolveChild.parse(args, nargs, kwnames, a)) return nullptr;
        // The text is used below while the GIL is released. It stays valid because the caller
        // holds the argument for the whole call and a str cannot change.
        auto child = a.str(0);
        if (!child) return nullptr;
        const PyResolvedDirectory d = kResolvedDirectory.unwrap(self);
        std::optional<DirectoryGone> gone;
        std::optional<sr::ResolvedResource> resolved;
        {
            py::AllowThreads nogil;
            gone = check_directory(d);
            // As in rd_list, `resolved` is filled only when the check passed, so it may be
            // dereferenced once `gone` has been ruled out.
            if (!gone) resolved.emplace(d.dir->resolve_child(*child, d.root));
        }
        if (gone) return raise_gone(std::move(*gone));
        // A lookup that failed for want of descriptors or memory, or by an I/O fault,
        // is an I/O error, not a missing entry.
        if (const auto* missing = std::get_if<sr::NotFound>(&*resolved); missing && missing->cause)
            return io_err_to_pyerr(IoError::from_errno(*missing->cause));
        // The same root goes along, so a child that is a directory can be listed and searched in
        // turn.
        return wrap_resolved(std::move(*resolved), d.root).release();
    });
}

PyObject* rd_repr(PyObject* self) noexcept {
    return py::guard([&]() -> PyObject* {
        return py::str(fmt::format("ResolvedDirectory(components={})",
                                   py::quoted_list(kResolvedDirectory.unwrap(self).dir->segments)))
            .release();
    });
}

PyMethodDef kDirectoryMethods[] = {
    {"list", rd_list, METH_NOARGS, "list($self)\n--\n\n"},
    {"resolve_child", py::cfunc(rd_resolve_child), METH_FASTCALL | METH_KEYWORDS,
     "resolve_child($self, child)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kDirectoryGetSet[] = {
    {"safe_relative_components", rd_components, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kDirectorySlots[] = {
    {Py_tp_methods, kDirectoryMethods},
    {Py_tp_getset, kDirectoryGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(&rd_repr)},
    {0, nullptr},
};

}  // namespace

// None of the three classes sets a constructor slot. Resources come from wrap_resolved, and files
// and directories from the resource's `file` and `directory` getters.
py::Class<PyResolvedResource> kResolvedResource{
    {"builtins.ResolvedResource", "", kResourceSlots}};
py::Class<PyResolvedFile> kResolvedFile{{"builtins.ResolvedFile", "", kFileSlots}};
py::Class<PyResolvedDirectory> kResolvedDirectory{
    {"builtins.ResolvedDirectory", "", kDirectorySlots}};

py::Ref wrap_resolved(sr::ResolvedResource&& resource, const sr::SecureRoot& root) {
    // Starting as not found means that a core NotFound needs no branch of its own. Its cause is
    // dropped here, which is why rd_resolve_child looks at the cause before calling.
    PyResolvedResource value = NotFoundValue{};
    if (auto* file = std::get_if<sr::ResolvedFile>(&resource)) {
        // Order matters: the content type is read while the file is still whole, then the segments
        // are moved out, and only then does into_parts consume the rest. The content type is kept
        // as a view, so its text must outlive `file`.
        const std::string_view content_type = file->content_type();
        std::vector<std::string> components = std::move(file->segments);
        auto [fd, metadata] = std::move(*file).into_parts();
        value = PyResolvedFile{std::move(components), content_type, metadata,
                                  std::make_unique<FileSlot>(std::move(fd))};
    } else if (auto* dir = std::get_if<sr::ResolvedDirectory>(&resource)) {
        // Held through a shared pointer to const, so the copies made by the getter and by each
        // directory method refer to one resolved directory. The root is stored beside it for later
        // checks and child lookups.
        value = PyResolvedDirectory{
            std::make_shared<const sr::ResolvedDirectory>(std::move(*dir)), root};
    } else if (auto* denied = std::get_if<sr::Denied>(&resource)) {
        value = denied->reason;
    }
    return kResolvedResource.wrap(std::move(value));
}

}  // namespace corvane::native
