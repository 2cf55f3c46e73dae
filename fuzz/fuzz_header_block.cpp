// Header block building from arbitrary fields. The input is a list of fields, each
// "name\0value\0"; the block must take exactly the fields both checks accept, keep
// them in order, and answer lookups consistently with a plain scan.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "http/header_block.hpp"
#include "util/ascii.hpp"

using namespace corvane;
using namespace corvane::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // Holds views into the input, not into the block, so later changes to the block cannot disturb
    // the expected values.
    std::vector<std::pair<std::string_view, std::string_view>> accepted;
    HeaderBlock block;

    // Each pass drops at least one byte, so the loop ends. A missing separator makes the rest the
    // field: a, NUL, b, NUL, c gives (a, b) and then (c, empty).
    while (!in.empty()) {
        auto a = in.find('\0');
        auto name = in.substr(0, a);
        in = a == std::string_view::npos ? std::string_view() : in.substr(a + 1);
        auto b = in.find('\0');
        auto value = in.substr(0, b);
        in = b == std::string_view::npos ? std::string_view() : in.substr(b + 1);

        const auto before = block.len();
        auto name_ok = HeaderName::create(name);
        auto value_ok = HeaderValue::create(value);
        auto pushed = block.push_str(name, value);
        FUZZ_CHECK(pushed.has_value() == (name_ok.has_value() && value_ok.has_value()));
        if (!pushed) {
            FUZZ_CHECK(block.len() == before);
            // The name's error must win even when the value is bad too; when only the value is
            // bad, the error is not compared.
            if (!name_ok) FUZZ_CHECK(pushed.error() == name_ok.error());
            continue;
        }
        FUZZ_CHECK(block.len() == before + 1);
        FUZZ_CHECK(!name.empty() && name.size() <= header_block::kMaxNameBytes);
        FUZZ_CHECK(header_block::is_valid_header_name(name));
        FUZZ_CHECK(header_block::is_valid_header_value(value));
        for (char c : value) FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0');
        FUZZ_CHECK(name_ok->as_str() == name && value_ok->as_str() == value);
        accepted.emplace_back(name, value);
    }

    FUZZ_CHECK(block.len() == accepted.size());
    // Matching position by position shows that refused fields in between left no gap and that
    // names keep their spelling.
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        FUZZ_CHECK(block.fields()[i].name.as_str() == accepted[i].first);
        FUZZ_CHECK(block.fields()[i].value.as_str() == accepted[i].second);
    }
    for (const auto& [name, value] : accepted) {
        std::vector<std::string_view> expect;
        // The scan is the reference for the lookups: with fields (a, 1), (b, 2), (a, 3), looking
        // up a expects 1 and then 3.
        for (const auto& [n, v] : accepted)
            if (util::ascii::iequals(n, name)) expect.push_back(v);
        auto all = block.get_all(name);
        FUZZ_CHECK(all.size() == expect.size());
        for (std::size_t i = 0; i < all.size(); ++i) FUZZ_CHECK(all[i]->as_str() == expect[i]);
        FUZZ_CHECK(block.contains(name));
        // The scan matches the field itself, so expect has a front element.
        FUZZ_CHECK(block.get_first(name)->as_str() == expect.front());
        auto unique = block.get_unique(name);
        // A repeated name must give an error instead of one of its values; in the example above,
        // the count for a is 2.
        FUZZ_CHECK(unique.has_value() == (expect.size() == 1));
        if (!unique) FUZZ_CHECK(unique.error().count == expect.size());
    }
    if (!accepted.empty()) {
        const auto victim = std::string(accepted.front().first);
        // Removal must take every field that matches, not just the first: with names a, b, a it
        // returns 2 and leaves 1, which adds up to the 3 accepted.
        const auto removed = block.remove_if(
            [&](const HeaderField& f) { return util::ascii::iequals(f.name.as_str(), victim); });
        FUZZ_CHECK(removed >= 1);
        FUZZ_CHECK(!block.contains(victim) && block.get_all(victim).empty());
        FUZZ_CHECK(block.len() + removed == accepted.size());
    }
    return 0;
}
