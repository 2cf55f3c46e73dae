#pragma once
// BodySource: the body of a planned static answer in a form that can be read: nothing,
// a byte buffer, a whole open file, or an inclusive byte range of an open file. A file
// body owns its descriptor and closes it when dropped. Reads are blocking and move the
// file's read position, so a body is used by one thread at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/bytes.hpp"
#include "util/format.hpp"
#include "util/io_error.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace corvane::static_files::body {

enum class BodyKind : std::uint8_t {
    Empty,
    Bytes,
    FileFull,
    FileRange,
};

// "Empty", "Bytes", "FileFull", "FileRange".
std::string_view debug_name(BodyKind kind) noexcept;
// "empty", "bytes", "file_full", "file_range".
std::string_view snake_name(BodyKind kind) noexcept;

enum class BodySourceError : std::uint8_t {
    InvalidRange = 0,     // a planned range that does not lie within the file
    AlreadyConsumed = 1,  // the open file has already been taken
};

// "invalid byte range", "resolved file already consumed".
std::string_view message(BodySourceError e) noexcept;

class BodySource {
public:
    struct Empty {};
    struct Bytes {
        corvane::Bytes data;
    };
    struct FileFull {
        UniqueFd file;
        std::uint64_t len = 0;  // from the resolved metadata
        std::string_view content_type;  // static text of the content-type table
    };
    // Absolute, inclusive offsets; start <= end < total_len when made from a plan.
    struct FileRange {
        UniqueFd file;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        std::uint64_t total_len = 0;
        std::string_view content_type;
    };
    using Variant = std::variant<Empty, Bytes, FileFull, FileRange>;
    using ReadResult = Result<std::vector<std::uint8_t>, IoError>;

    BodySource() = default;
    template <class T, std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                            !std::is_same_v<std::decay_t<T>, BodySource>,
                                        int> = 0>
    BodySource(T&& alt) : value(std::forward<T>(alt)) {}

    BodySource(BodySource&&) noexcept = default;
    BodySource& operator=(BodySource&&) noexcept = default;
    BodySource(const BodySource&) = delete;
    BodySource& operator=(const BodySource&) = delete;

    BodyKind kind() const noexcept { return static_cast<BodyKind>(value.index()); }
    // 0, the byte count, `len`, or end - start + 1.
    std::uint64_t length() const noexcept;
    // (start, end) of a FileRange.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range() const noexcept;

    // Empty: nothing. Bytes: a copy. FileFull: from the current read position until the
    // system reports the end (not limited to `len`). FileRange: exactly the range.
    ReadResult read_all();
    // Inclusive offsets relative to the body (for FileRange, 0 is the range's start).
    // Refusals are invalid-input I/O errors; end < start gives no bytes.
    ReadResult read_range(std::uint64_t start, std::uint64_t end);

    template <class T>
    bool is() const noexcept { return std::holds_alternative<T>(value); }
    template <class T>
    T* get_if() noexcept { return std::get_if<T>(&value); }
    template <class T>
    const T* get_if() const noexcept { return std::get_if<T>(&value); }

    Variant value;
};

}  // namespace corvane::static_files::body

template <>
struct corvane::util::FormatAs<corvane::static_files::body::BodySourceError>
    : corvane::util::FormatByMessage {};
template <>
struct corvane::util::FormatAs<corvane::static_files::body::BodyKind>
    : corvane::util::FormatBy<&corvane::static_files::body::debug_name> {};
