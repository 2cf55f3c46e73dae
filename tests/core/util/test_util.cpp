#include <gtest/gtest.h>

#include <cerrno>

#include "util/bytes.hpp"
#include "util/io_error.hpp"
#include "util/result.hpp"

namespace corvane {
namespace {

enum class DemoError { Bad };

Result<int, DemoError> half(int n) {
    if (n % 2 != 0) return err(DemoError::Bad);
    return n / 2;
}

TEST(Result, HoldsValueOrError) {
    auto ok = half(8);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 4);
    auto bad = half(3);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), DemoError::Bad);
    EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Bytes, CopiesShareStorageAndSlicesClamp) {
    Bytes a(std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'});
    Bytes b = a;
    EXPECT_EQ(a.data(), b.data());
    EXPECT_EQ(a.slice(1, 3).view(), "ell");
    EXPECT_EQ(a.slice(3, 100).view(), "lo");
    EXPECT_TRUE(a.slice(9, 1).empty());
    EXPECT_EQ(Bytes::copy_from(std::string_view("hello")), a);
}

TEST(IoError, DisplaysOsAndCustomErrors) {
    auto os = IoError::from_errno(ENOENT);
    EXPECT_EQ(os.kind(), IoErrorKind::NotFound);
    EXPECT_EQ(os.to_string(), "No such file or directory (os error 2)");
    EXPECT_EQ(IoError::from_errno(ENOTDIR).kind(), IoErrorKind::NotADirectory);
    auto own = IoError::custom(IoErrorKind::InvalidData, "file changed while streaming");
    EXPECT_EQ(own.to_string(), "file changed while streaming");
    EXPECT_EQ(own.raw_os_error(), 0);
}

}  // namespace
}  // namespace corvane
