#pragma once
// The static response planner: from a file's length and modification time and the
// request's validator and range headers, decide the status (200, 206, 304 or 416),
// the headers in their fixed order and which part of the file is the body.
// Pure functions: nothing reads the clock, the file or the environment.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/bytes.hpp"

namespace corvane::static_files {

// ---------------------------------------------------------------------------
// The plan types.
namespace response {

struct ResponseHeader {
    std::string name;
    std::string value;
    friend bool operator==(const ResponseHeader&, const ResponseHeader&) = default;
};

// Headers in planning order; lower-case names, neither validated nor deduplicated.
class HeaderMapPlan {
public:
    HeaderMapPlan() = default;
    HeaderMapPlan(std::initializer_list<ResponseHeader> init) : headers_(init) {}

    // Appends one header at the end; no check of any kind.
    void push(std::string_view name, std::string_view value) {
        headers_.push_back(ResponseHeader{std::string(name), std::string(value)});
    }

    std::size_t size() const noexcept { return headers_.size(); }
    bool empty() const noexcept { return headers_.empty(); }
    const ResponseHeader& operator[](std::size_t i) const noexcept { return headers_[i]; }
    auto begin() const noexcept { return headers_.begin(); }
    auto end() const noexcept { return headers_.end(); }
    const std::vector<ResponseHeader>& entries() const noexcept { return headers_; }

    friend bool operator==(const HeaderMapPlan&, const HeaderMapPlan&) = default;

private:
    std::vector<ResponseHeader> headers_;
};

// What forms the body of the planned answer.
struct PlanBody {
    struct Empty {
        friend bool operator==(const Empty&, const Empty&) = default;
    };
    // Owned bytes; the planner itself never produces it.
    struct Bytes {
        corvane::Bytes data;
        friend bool operator==(const Bytes&, const Bytes&) = default;
    };
    // The whole file.
    struct FileFull {
        friend bool operator==(const FileFull&, const FileFull&) = default;
    };
    // Byte offsets, both inclusive.
    struct FileRange {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        friend bool operator==(const FileRange&, const FileRange&) = default;
    };
    using Variant = std::variant<Empty, Bytes, FileFull, FileRange>;

    PlanBody() = default;
    template <class T, std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                            !std::is_same_v<std::decay_t<T>, PlanBody>,
                                        int> = 0>
    PlanBody(T&& alt) : value(std::forward<T>(alt)) {}

    template <class T>
    bool is() const noexcept { return std::holds_alternative<T>(value); }
    template <class T>
    const T* get_if() const noexcept { return std::get_if<T>(&value); }

    friend bool operator==(const PlanBody&, const PlanBody&) = default;

    Variant value;
};

struct StaticResponsePlan {
    HeaderMapPlan headers;
    std::uint16_t status = 200;
    PlanBody body;
    friend bool operator==(const StaticResponsePlan&, const StaticResponsePlan&) = default;
};

}  // namespace response

// ---------------------------------------------------------------------------
namespace planner {

// A modification time measured from the Unix epoch: whole seconds (negative before
// 1970) and the remaining nanoseconds, 0 to 999999999.
struct FileTime {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    friend bool operator==(const FileTime&, const FileTime&) = default;
};

// What the planner reads of a file's status record.
struct FileMetadata {
    std::uint64_t len = 0;
    std::optional<FileTime> modified;  // absent when the system gave none

    static FileMetadata from_stat(const struct stat& st) noexcept;
    friend bool operator==(const FileMetadata&, const FileMetadata&) = default;
};

struct RangeOutcome {
    // Inclusive offsets within the file.
    struct Satisfiable {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        friend bool operator==(const Satisfiable&, const Satisfiable&) = default;
    };
    struct Unsatisfiable {
        friend bool operator==(const Unsatisfiable&, const Unsatisfiable&) = default;
    };
    struct Ignored {
        friend bool operator==(const Ignored&, const Ignored&) = default;
    };
    struct Multiple {
        friend bool operator==(const Multiple&, const Multiple&) = default;
    };
    using Variant = std::variant<Satisfiable, Unsatisfiable, Ignored, Multiple>;

    template <class T, std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                            !std::is_same_v<std::decay_t<T>, RangeOutcome>,
                                        int> = 0>
    RangeOutcome(T&& alt) : value(std::forward<T>(alt)) {}

    template <class T>
    bool is() const noexcept { return std::holds_alternative<T>(value); }
    template <class T>
    const T* get_if() const noexcept { return std::get_if<T>(&value); }

    friend bool operator==(const RangeOutcome&, const RangeOutcome&) = default;

    Variant value;
};

// W/"<length>-<seconds>-<nanoseconds>", or nothing without a modification time at or
// after the epoch.
std::optional<std::string> generate_etag(const FileMetadata& meta);
std::optional<std::string> generate_etag(const struct stat& st);

// The plan for a GET (is_head false) or HEAD request of a file. Header values are
// passed as received; one that cannot be read as text is passed as absent.
static_files::response::StaticResponsePlan plan_file_response(
    bool is_head, const FileMetadata& meta, std::string_view content_type,
    std::optional<std::string_view> if_none_match,
    std::optional<std::string_view> if_modified_since, std::optional<std::string_view> range,
    std::optional<std::string_view> if_range);
static_files::response::StaticResponsePlan plan_file_response(
    bool is_head, const struct stat& st, std::string_view content_type,
    std::optional<std::string_view> if_none_match,
    std::optional<std::string_view> if_modified_since, std::optional<std::string_view> range,
    std::optional<std::string_view> if_range);

// The headers of a 304 answer (etag, then last-modified when there is one), or nothing
// when the request is not answered with 304. If-None-Match takes precedence.
std::optional<static_files::response::HeaderMapPlan> evaluate_conditional_headers(
    std::string_view etag, std::optional<std::string_view> last_modified,
    std::optional<std::string_view> if_none_match,
    std::optional<std::string_view> if_modified_since);

// Weak comparison of an If-None-Match (or If-Range) value against an entity tag: "*",
// or any comma-separated tag equal to it once a leading "W/" is dropped from both.
bool evaluate_if_none_match(std::string_view header, std::string_view etag);

// A single byte range of a file of `file_len` bytes.
RangeOutcome evaluate_range_header(std::string_view header, std::uint64_t file_len);

// Whether a Range header is honoured under this If-Range value.
bool evaluate_if_range(std::string_view header, std::optional<std::string_view> etag,
                       std::optional<std::string_view> last_modified);

}  // namespace planner
}  // namespace corvane::static_files
