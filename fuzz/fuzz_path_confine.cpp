// Path confinement on arbitrary request targets. The first byte picks the policy.
// A confined path must be plain relative names that cannot climb out of the root, and
// confining its own (re-encoded) form again must give the same names.

#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "path/confined_path.hpp"
#include "path/decode.hpp"
#include "path/request_target.hpp"
#include "util/utf8.hpp"

namespace {

using namespace corvane;
using namespace corvane::path;

// Escapes what would read differently in a target: the escape byte, the query mark,
// the bytes of the URI forms that are refused, and bytes that are not printable ASCII.
std::string encode(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (c == '%' || c == '?' || c == '@' || c == ':' || c <= 0x20 || c >= 0x7f) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    PathPolicy policy;
    policy.allow_dotfiles = (data[0] & 1) != 0;
    policy.reject_backslash = (data[0] & 2) == 0;
    std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);

    // The decoder alone: decoding never lengthens, and its output is UTF-8 without NUL.
    if (auto d = decode::percent_decode(raw)) {
        FUZZ_CHECK(d->size() <= raw.size());
        FUZZ_CHECK(util::utf8::is_valid(*d));
        if (raw.find('%') == std::string_view::npos) FUZZ_CHECK(*d == raw);
    }

    auto parsed = ConfinedPath::parse(raw, policy);
    if (!parsed) return 0;
    FUZZ_CHECK(raw.size() <= ConfinedPath::kMaxTargetBytes);
    FUZZ_CHECK(!parsed->decoded_path().empty() && parsed->decoded_path()[0] == '/');
    FUZZ_CHECK(parsed->decoded_path().find('\0') == std::string::npos);

    std::string target;
    for (const auto& c : parsed->components()) {
        FUZZ_CHECK(!c.empty());
        FUZZ_CHECK(c != "." && c != "..");
        FUZZ_CHECK(c.find('/') == std::string::npos);
        FUZZ_CHECK(c.find('\0') == std::string::npos);
        FUZZ_CHECK(util::utf8::is_valid(c));
        if (policy.reject_backslash) FUZZ_CHECK(c.find('\\') == std::string::npos);
        if (!policy.allow_dotfiles) FUZZ_CHECK(c[0] != '.');
        target += '/';
        target += encode(c);
    }
    if (target.empty()) target = "/";

    if (target.size() <= ConfinedPath::kMaxTargetBytes) {
        auto again = ConfinedPath::parse(target, policy);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(again->components() == parsed->components());
    }
    return 0;
}
