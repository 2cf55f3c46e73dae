/*
 * Checks small shared helpers: formatting of types that name their own text, decimal parsing, the
 * value-or-error result, shared byte buffers and I/O errors. The demo types lie outside the
 * library's namespace and are tied to the formatter by the specializations that follow them. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/bytes.hpp"
#include "util/decimal.hpp"
#include "util/format.hpp"
#include "util/io_error.hpp"
#include "util/result.hpp"

namespace demo {

// One type for each way a type names its text.
enum class Code { Lost, Late };
constexpr std::string_view message(Code c) noexcept { return c == Code::Lost ? "lost" : "late"; }

struct Fault {
    std::string_view message() const noexcept { return "fault"; }
};

enum class Phase { Open };
constexpr std::string_view phase_name(Phase) noexcept { return "open"; }

struct Addr {
    int port;
    std::string to_string() const { return "host:" + std::to_string(port); }
};

}  // namespace demo

// The specializations stand before the first fmt::format of these types, as C++ wants an explicit
// specialization declared before its first use. FormatByMessage serves both a free message
// function and a member one.
template <>
struct corvane::util::FormatAs<demo::Code> : corvane::util::FormatByMessage {};
template <>
struct corvane::util::FormatAs<demo::Fault> : corvane::util::FormatByMessage {};
template <>
struct corvane::util::FormatAs<demo::Phase> : corvane::util::FormatBy<&demo::phase_name> {};
// Here the text is a std::string made by the call, not a view of lasting characters, so it has to
// be kept until it is written out.
template <>
struct corvane::util::FormatAs<demo::Addr> : corvane::util::FormatBy<&demo::Addr::to_string> {};

namespace corvane {
namespace {

TEST(Format, NamedValuesFormatAsTheirTextWithSpecs) {
    EXPECT_EQ(fmt::format("{}", demo::Code::Late), "late");
    // Width and alignment apply to the text: "lost" has four letters, so a width of 6 adds two
    // spaces on the left.
    EXPECT_EQ(fmt::format("[{:>6}]", demo::Code::Lost), "[  lost]");
    EXPECT_EQ(fmt::format("{}", demo::Fault{}), "fault");
    EXPECT_EQ(fmt::format("{:-<6}|", demo::Phase::Open), "open--|");
    // A temporary std::string text lives through the formatting.
    EXPECT_EQ(fmt::format("{} {}", demo::Addr{8080}, demo::Addr{1}), "host:8080 host:1");
    static_assert(!util::FormatsAsText<int>);
}

TEST(Decimal, DigitsAndOptionalPlus) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> value;
        bool plus = false;  // the value is read only with the leading "+" allowed
    };
    const Case cases[] = {
        {"0", 0},
        {"42", 42},
        {"+42", 42, true},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"+18446744073709551615", UINT64_MAX, true},
        {"18446744073709551616", std::nullopt},  // one past u64
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1,2", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::parse_unsigned_decimal(c.text), c.value) << '"' << c.text << '"';
        // parse_digits takes no sign, so it must refuse the rows marked plus: "+42" gives 42 in
        // the check above and no value in the one below.
        const auto strict = c.plus ? std::optional<std::uint64_t>{} : c.value;
        EXPECT_EQ(util::parse_digits(c.text), strict) << '"' << c.text << '"';
    }
}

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
    // Equal addresses show that the copy shares the bytes instead of duplicating them.
    EXPECT_EQ(a.data(), b.data());
    EXPECT_EQ(a.slice(1, 3).view(), "ell");
    // A slice is cut to what exists: from offset 3, two of the 100 bytes asked for are left, and a
    // start past the end gives an empty result.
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
    // A custom error has no system code behind it, which reads as 0.
    EXPECT_EQ(own.raw_os_error(), 0);
}

}  // namespace
}  // namespace corvane
