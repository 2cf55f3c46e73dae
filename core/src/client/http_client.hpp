#pragma once
// The client exchange: one HTTP/1.1 request over a new plain-TCP connection per call.
//
// HttpClient::send blocks the calling thread. It runs the exchange on an io_context
// made for the call and disposed of before it returns (that disposal also waits for
// a name lookup still running), so nothing survives from one call to the next: no
// pooling, no redirects, no TLS (https is refused before any network activity).
// Every failure is a ClientError value; no exception leaves send().

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/config.hpp"
#include "client/error.hpp"
#include "client/request.hpp"
#include "client/response.hpp"
#include "engine/response_parser.hpp"
#include "runtime/asio.hpp"
#include "util/result.hpp"

namespace corvane::client {

// Asked on the calling thread, about every kInterruptPoll while a call of
// HttpClient::send is waiting, whether to abandon the exchange (the Python layer
// runs the signal handlers here). Never asked when the exchange ends sooner.
class Interrupt {
public:
    virtual bool requested() noexcept = 0;

protected:
    ~Interrupt() = default;
};

inline constexpr std::chrono::milliseconds kInterruptPoll{50};

class HttpClient {
public:
    HttpClient() = default;  // the default ClientConfig
    explicit HttpClient(ClientConfig config) : config_(std::move(config)) {}

    const ClientConfig& config() const noexcept { return config_; }

    // The whole exchange, blocking the calling thread. The request is only read.
    // When `interrupt` asks for it, the exchange is abandoned (its connection closed)
    // and the result is an Io error of kind Interrupted.
    Result<ClientResponse, ClientError> send(const ClientRequest& request,
                                             Interrupt* interrupt = nullptr) const noexcept;

    // The exchange send() runs, on the caller's executor (a single-threaded one: the
    // deadline handlers and the exchange share it). `request` must outlive the task.
    Task<Result<ClientResponse, ClientError>> send_async(const ClientRequest& request) const;

private:
    ClientConfig config_;
};

namespace http_client {

inline constexpr std::string_view kUserAgent = "corvane-client/0.1";
// The response head (status line and fields) may take at most this many bytes.
inline constexpr std::size_t kMaxHeadBytes = engine::ResponseLimits{}.max_head_bytes;

// The request message as sent: request line, the caller's headers (names in lower
// case, grouped by name in order of first appearance), "host" and "user-agent" unless
// the caller gave a header of that name (ASCII case-insensitive), the framing header,
// then the body. Refusals are ProtocolError: "invalid uri character", "uri too long",
// "invalid HTTP header name", "failed to parse header value", and a caller's
// content-length that differs from the body or a caller's transfer-encoding.
Result<std::string, ClientError> build_request_message(const ClientRequest& request);

// The response head and body as they came off the wire; field names as received.
struct RawResponse {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::uint8_t> body;
};

// Writes `message` on the connected socket and reads one response (interim 1xx
// answers other than 101 are skipped), all under one deadline of `request_timeout`
// from the start ("request timed out"); a deadline beyond the clock never fires.
// `head_request` makes the response bodiless. The body may not pass `limit`
// (ResponseBodyTooLarge); trailer fields fail with "non-data frame in response".
Task<Result<RawResponse, ClientError>> send_request_over_io(
    asio::ip::tcp::socket& socket, const std::string& message, ClientDuration request_timeout,
    std::optional<std::uint64_t> limit, bool head_request);

}  // namespace http_client

}  // namespace corvane::client
