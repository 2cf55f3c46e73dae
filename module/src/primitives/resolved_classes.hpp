#pragma once
// The outcome of a secure-root resolution as Python objects: ResolvedResource (one
// of file, directory, not found, denied), ResolvedFile (a resolved file's facts and
// its open file, which moves on exactly once) and ResolvedDirectory (the open
// directory and the root it was resolved under).

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "static_files/secure_root.hpp"
#include "py/ref.hpp"
#include "py/types.hpp"
#include "util/unique_fd.hpp"

namespace corvane::native {

// The open file of a resolved file, handed on at most once; two threads taking it
// see one winner.
class FileSlot {
public:
    explicit FileSlot(UniqueFd file) noexcept : file_(std::move(file)) {}
    // The file, or an invalid handle when it has been taken already.
    UniqueFd take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(file_);
    }

private:
    std::mutex mutex_;
    UniqueFd file_;
};

struct PyResolvedFile {
    std::vector<std::string> components;
    std::string_view content_type;  // static text of the content-type table
    struct stat metadata {};
    std::unique_ptr<FileSlot> slot;
};

// A directory keeps its open handle and the root it came from: listing and child
// lookups work from them, never from a path rebuilt as text.
struct PyResolvedDirectory {
    std::shared_ptr<const static_files::secure_root::ResolvedDirectory> dir;
    static_files::secure_root::SecureRoot root;
};

struct NotFoundValue {};

using PyResolvedResource = std::variant<PyResolvedFile, PyResolvedDirectory,
                                           NotFoundValue, static_files::secure_root::DenialReason>;

extern py::Class<PyResolvedResource> kResolvedResource;
extern py::Class<PyResolvedFile> kResolvedFile;
extern py::Class<PyResolvedDirectory> kResolvedDirectory;

// A new ResolvedResource for a resolution's outcome under `root`. GIL held.
py::Ref wrap_resolved(static_files::secure_root::ResolvedResource&& resource,
                      const static_files::secure_root::SecureRoot& root);

}  // namespace corvane::native
