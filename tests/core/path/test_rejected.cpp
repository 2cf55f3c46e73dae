/*
 * Holds a fixed table of rejection reasons and checks the number, code, message and formatted text
 * of each against the library. Both tests walk the same table, the second looking just at the
 * spelling and uniqueness of the codes.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>

#include "path/rejected.hpp"

namespace {

using corvane::path::PathRejection;

// number is the enumerator's underlying value, written out so that reordering the enum fails here
// instead of silently changing what callers get.
struct ReasonRow {
    PathRejection reason;
    int number;
    std::string_view code;
    std::string_view message;
};

// The numbers, codes and texts are seen by clients (status choice, Python
// exceptions), so they are pinned here one by one.
const ReasonRow kReasons[] = {
    {PathRejection::EmptyPath, 0, "empty_path", "empty path"},
    {PathRejection::PathTooLong, 1, "path_too_long", "path too long"},
    {PathRejection::UnsupportedUriForm, 2, "unsupported_uri_form", "unsupported URI form"},
    {PathRejection::MalformedPercentEncoding, 3, "malformed_percent_encoding", "malformed percent encoding"},
    {PathRejection::InvalidUtf8, 4, "invalid_utf8", "invalid UTF-8"},
    {PathRejection::NulByte, 5, "nul_byte", "NUL byte in path"},
    {PathRejection::AbsolutePath, 6, "absolute_path", "absolute path"},
    {PathRejection::TraversalDenied, 7, "traversal_denied", "parent component (..)"},
    {PathRejection::CurrentComponent, 8, "current_component", "current component (.)"},
    {PathRejection::SeparatorAmbiguity, 9, "separator_ambiguity", "separator ambiguity"},
    {PathRejection::DotfileDenied, 10, "dotfile_denied", "dotfile denied"},
    {PathRejection::WindowsPrefixDenied, 11, "windows_prefix_denied", "Windows prefix denied"},
    {PathRejection::WindowsReservedNameDenied, 12, "windows_reserved_name_denied", "Windows reserved name denied"},
    {PathRejection::WindowsAlternateStreamDenied, 13, "windows_alternate_stream_denied", "Windows alternate stream denied"},
    {PathRejection::SymlinkDenied, 14, "symlink_denied", "symlink denied by policy"},
    {PathRejection::RootEscapeDenied, 15, "root_escape_denied", "canonical path escapes root"},
};

TEST(PathRejection, NumbersCodesAndMessages) {
    static_assert(sizeof(PathRejection) == 1);
    // Fails when kPathRejectionCount and the table differ, so a newly counted reason has to get a
    // row here.
    ASSERT_EQ(std::size(kReasons), corvane::path::kPathRejectionCount);
    for (const auto& row : kReasons) {
        EXPECT_EQ(static_cast<int>(row.reason), row.number) << row.code;
        EXPECT_EQ(corvane::path::code(row.reason), row.code);
        EXPECT_EQ(corvane::path::message(row.reason), row.message) << row.code;
        // Formatting gives the readable message, not the code: NulByte prints "NUL byte in path",
        // while its code is nul_byte.
        EXPECT_EQ(fmt::format("{}", row.reason), row.message);
    }
}

TEST(PathRejection, CodesAreDistinctSnakeCase) {
    std::set<std::string_view> seen;
    for (const auto& row : kReasons) {
        // insert gives false in second when the code is already in the set, which is how two
        // reasons sharing a code are caught.
        EXPECT_TRUE(seen.insert(row.code).second) << row.code;
        for (char c : row.code) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << row.code;
    }
}

}  // namespace
