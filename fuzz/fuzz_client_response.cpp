// The client's response parsing on arbitrary bytes from a server: the input is all a
// server sends before closing. The first byte picks a HEAD request and a body limit.
// A response that parses never exceeds the limit, HEAD never has a body, and the
// headers built from it keep only clean values under lower-case names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "client/http_client.hpp"
#include "socket_pair.hpp"

using namespace corvane;
using namespace corvane::client;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::ignore_sigpipe();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool head = (data[0] & 1) != 0;
    std::optional<std::uint64_t> limit;
    if (data[0] & 2) limit = static_cast<std::uint64_t>(data[0] >> 2);
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    asio::io_context io;
    fuzz::SocketPair pair(io);
    std::string request_seen;
    const std::string message = std::string(head ? "HEAD" : "GET") + " / HTTP/1.1\r\nhost: x\r\n\r\n";
    std::optional<Result<http_client::RawResponse, ClientError>> outcome;

    asio::co_spawn(io, fuzz::play_peer(pair.far, input, request_seen), asio::detached);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            outcome = co_await http_client::send_request_over_io(
                pair.near, message, ClientDuration::from_secs(5), limit, head);
            boost::system::error_code ignored;
            pair.near.close(ignored);
        },
        asio::detached);
    io.run();

    FUZZ_CHECK(outcome.has_value());
    FUZZ_CHECK(request_seen == message);
    if (!outcome->has_value()) {
        if (limit && outcome->error().kind() == ClientErrorKind::ResponseBodyTooLarge)
            FUZZ_CHECK(outcome->error().limit() == *limit);
        return 0;
    }
    const auto& raw = outcome->value();
    FUZZ_CHECK(raw.status >= 100 && raw.status <= 999);
    FUZZ_CHECK(raw.status >= 200 || raw.status == 101);
    if (head) FUZZ_CHECK(raw.body.empty());
    if (limit) FUZZ_CHECK(raw.body.size() <= *limit);
    FUZZ_CHECK(raw.body.size() <= input.size());

    auto built = response::build_client_response(raw.status, raw.fields, raw.body);
    FUZZ_CHECK(built.status == raw.status && built.body == raw.body);
    for (const auto& [name, value] : built.headers) {
        FUZZ_CHECK(!name.empty());
        for (char c : name) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
        FUZZ_CHECK(response::is_kept_header_value(value));
    }
    return 0;
}
