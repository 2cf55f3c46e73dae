// The engine's request parser, sans I/O, on arbitrary bytes: a pipelined stream of
// messages. The first input byte sets the size of the pieces a second pass feeds the
// same bytes in; both passes must see the same heads, bodies and refusals, since a
// peer decides how its bytes are split. Every accepted head must frame its body one
// way only.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "check.hpp"
#include "engine/request_parser.hpp"
#include "request_framing.hpp"

namespace {

using namespace corvane;
using namespace corvane::engine;

// Parses the whole input as a stream fed `piece` bytes at a time (0: all at once) and
// returns a transcript of what came out.
std::string transcript(std::string_view input, std::size_t piece) {
    ParserLimits limits;
    limits.max_request_line_bytes = 1024;
    limits.max_header_bytes = 2048;
    limits.max_header_count = 16;
    limits.max_body_bytes = 4096;
    constexpr std::size_t kCap = 8192;  // what a connection would buffer

    std::string out;
    std::string buf;
    std::size_t fed = 0;
    auto more = [&]() {
        if (fed == input.size()) return false;
        const std::size_t n = piece == 0 ? input.size() - fed : std::min(piece, input.size() - fed);
        buf.append(input.substr(fed, n));
        fed += n;
        return true;
    };
    more();
    for (int messages = 0; messages < 64; ++messages) {
        RequestHead head;
        RequestParser p(head, limits);
        for (;;) {
            std::size_t used = 0;
            const auto step = p.feed_head(buf, used, buf.size() >= kCap);
            FUZZ_CHECK(used <= buf.size());
            buf.erase(0, used);
            if (step == RequestParser::HeadStep::Head) break;
            if (step == RequestParser::HeadStep::Refused) {
                FUZZ_CHECK(p.refusal().has_value());
                out += "refused " + std::to_string(status(*p.refusal())) + " " +
                       std::string(reason(*p.refusal())) + "\n";
                return out;
            }
            if (!more()) {
                out += p.got_some() ? "incomplete head\n" : "end\n";
                return out;
            }
        }
        const auto framing = fuzz::check_framing(head);
        out += std::string(head.method()) + " " + std::string(head.target()) + " " +
               std::to_string(static_cast<int>(head.version())) + "\n";
        for (auto f : head.headers())
            out += std::string(f.name) + ": " + std::string(f.value) + "\n";

        std::string body;
        while (!p.body_done()) {
            std::size_t used = 0;
            const auto step = p.feed_body(buf, used, buf.size() >= kCap);
            FUZZ_CHECK(used <= buf.size());
            buf.erase(0, used);
            if (step == RequestParser::BodyStep::Data) {
                body += p.take_data().view();
            } else if (step == RequestParser::BodyStep::Failed) {
                out += "body " + body + "\nbody failed\n";
                return out;
            } else if (step == RequestParser::BodyStep::NeedMore && !more()) {
                out += "body " + body + "\nincomplete body\n";
                return out;
            }
        }
        if (framing.length) FUZZ_CHECK(body.size() == *framing.length);
        out += "body " + body + "\n";
        if (!p.keep_alive()) return out + "close\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t piece = 1 + data[0] % 64;
    const auto whole = transcript(input, 0);
    const auto pieces = transcript(input, piece);
    // A head is refused with the same status and reason however it was split. Only a
    // chunk line cut off by the end of input may fail in one pass and still be waiting
    // for its line end in the other; everything before must agree.
    auto same = [](const std::string& a, const std::string& b) {
        if (a == b) return true;
        auto cut = [](const std::string& t) {
            auto p = t.rfind('\n', t.size() - 2);
            return std::pair{t.substr(0, p == std::string::npos ? 0 : p + 1),
                             t.substr(p == std::string::npos ? 0 : p + 1)};
        };
        auto [a_pre, a_last] = cut(a);
        auto [b_pre, b_last] = cut(b);
        return a_pre == b_pre && ((a_last == "incomplete body\n" && b_last == "body failed\n") ||
                                  (a_last == "body failed\n" && b_last == "incomplete body\n"));
    };
    if (!same(whole, pieces))
        std::fprintf(stderr, "whole:\n%s\npieces of %zu:\n%s\n", whole.c_str(), piece,
                     pieces.c_str());
    FUZZ_CHECK(same(whole, pieces));
    return 0;
}
