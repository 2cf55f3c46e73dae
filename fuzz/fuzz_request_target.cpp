// Request-target parsing: the protocol vocabulary's RequestTarget and the path
// module's origin-form check, on the same bytes. A parsed target splits back into
// exactly what arrived.

#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "path/request_target.hpp"
#include "http/request_target.hpp"
#include "util/whitespace.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto t = http::RequestTarget::parse(text)) {
        FUZZ_CHECK(t->raw == text);
        FUZZ_CHECK(!t->path.empty() && t->path[0] == '/');
        FUZZ_CHECK(t->path.find('?') == std::string::npos);
        FUZZ_CHECK(!util::contains_white_space(t->raw));
        FUZZ_CHECK(!t->query || !t->query->empty());
        std::string back = t->path;
        if (t->query) back += "?" + *t->query;
        else if (text.size() > t->path.size()) back += "?";  // an empty query is absent
        FUZZ_CHECK(back == text);
        FUZZ_CHECK(http::RequestTarget::parse_origin_form(std::string(text)) == *t);
    }

    if (auto p = path::request_target::parse_origin_form(text)) {
        FUZZ_CHECK(!p->empty() && (*p)[0] == '/');
        FUZZ_CHECK(p->data() == text.data());  // a slice of the input
        FUZZ_CHECK(p->find('?') == std::string_view::npos);
        FUZZ_CHECK(text.find("://") == std::string_view::npos);
        FUZZ_CHECK(text.find('@') == std::string_view::npos);
        FUZZ_CHECK(p->size() == text.size() || text[p->size()] == '?');
    }
    return 0;
}
