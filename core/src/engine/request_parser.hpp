#pragma once
// The request side of the HTTP/1.1 engine without I/O: bytes in, a request head, body
// data and a typed refusal out. Beast's parser does the syntax; this adds explicit
// limits and the framing checks Beast leaves out (request smuggling), and classifies
// every refusal into the status the engine answers it with.
//
//     RequestParser p(head, limits);
//     switch (p.feed_head(bytes, consumed)) { ... }        // until Head or Refused
//     while (!p.body_done()) p.feed_body(bytes, consumed);  // Data: take_data()

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "engine/incoming_body.hpp"
#include "engine/request_head.hpp"
#include "util/bytes.hpp"

namespace corvane::engine {

struct ParserLimits {
    std::size_t max_request_line_bytes = 16 * 1024;  // without CRLF; longer: 414
    std::size_t max_header_bytes = 64 * 1024;        // the field block; larger: 431
    std::size_t max_header_count = 100;              // more fields: 431
    std::optional<std::uint64_t> max_body_bytes;     // declared or read beyond: 413
};

// Why a request head was refused. Each has the status the engine answers with and a
// fixed reason text.
enum class Refusal : std::uint8_t {
    RequestLineTooLong,          // 414
    HeaderFieldsTooLarge,        // 431
    TooManyFields,               // 431
    BadMethod,                   // 400 ...
    BadTarget,
    BadVersion,
    BadFieldName,
    BadFieldValue,
    BadLineEnding,
    BadContentLength,
    ContentLengthList,
    DifferingContentLength,
    TransferEncodingWithLength,
    TransferEncodingNotChunked,
    TransferEncodingInHttp10,
    Malformed,                   // ... 400
    DeclaredBodyTooLarge,        // 413
    UnsupportedTransferCoding,   // 501
};

std::uint16_t status(Refusal r) noexcept;
std::string_view reason(Refusal r) noexcept;

class RequestParser {
public:
    enum class HeadStep : std::uint8_t {
        NeedMore,  // everything given was taken; feed more
        Head,      // the head is complete (the body, if any, follows)
        Refused,   // see refusal(); the connection must answer and close
    };
    enum class BodyStep : std::uint8_t {
        NeedMore,  // feed more bytes
        Data,      // take_data() holds the next piece
        Done,      // the body (and any trailer) is complete
        Failed,    // see body_error(); the connection cannot be reused
    };

    // The head is written into `head`; both must outlive the parser.
    // One parser per request: Beast's parsers are not reusable. It allocates nothing.
    RequestParser(RequestHead& head, const ParserLimits& limits);
    RequestParser(const RequestParser&) = delete;
    RequestParser& operator=(const RequestParser&) = delete;

    // Takes bytes of the head; `consumed` says how many. The rest must be given again at
    // the start of the next call, with whatever has arrived since: the request line and
    // the field block are each taken whole. Empty lines before the request line are
    // skipped. `input_full` says the caller cannot buffer more: a head still incomplete
    // is then refused as too large.
    //
    // The same bytes get the same refusal however they were split between calls. What
    // is wrong within a limit (the request line's bytes up to its limit, the field
    // block's up to its own) is answered for what it is, 400 for malformed; a line or
    // block that reaches its limit with nothing wrong so far is answered 414 or 431.
    // The first fault in the bytes wins; bytes past a limit are never judged.
    HeadStep feed_head(std::string_view bytes, std::size_t& consumed, bool input_full = false);
    // Takes bytes of the body, after feed_head gave Head. Stops after each data piece.
    // `input_full` as above: framing that needs more than the caller can buffer fails.
    BodyStep feed_body(std::string_view bytes, std::size_t& consumed, bool input_full = false);
    // The data of the last Data step.
    Bytes take_data() noexcept;

    std::optional<Refusal> refusal() const noexcept { return p_.refusal; }
    const IncomingError& body_error() const noexcept { return body_error_; }

    bool got_some() const noexcept;        // any byte of a request line seen
    bool line_done() const noexcept;       // the request line is complete
    bool head_done() const noexcept;
    bool body_done() const noexcept;       // the whole message was taken
    bool body_failed() const noexcept { return body_failed_; }
    bool expects_continue() const noexcept;  // 1.1 with "expect: 100-continue"
    bool keep_alive() const noexcept;        // what the request's version and fields ask
    // The head carried its content-length more than once (same value each time, or it
    // would have been refused): framing that a check further up may refuse.
    bool repeated_length() const noexcept;
    // The head declares body bytes (a content-length above 0, or chunked).
    bool declares_body() const noexcept;

private:
    using error_code = boost::system::error_code;

    // Beast's parser with our own head store, limits and field checks.
    class Beast final : public boost::beast::http::basic_parser<true> {
    public:
        Beast(RequestHead& head, const ParserLimits& limits);

        RequestHead& head;
        const ParserLimits& limits;
        std::optional<Bytes> data;  // produced by the last put()
        std::optional<Refusal> refusal;
        bool line_done = false;
        bool http10 = false;
        std::size_t fields = 0;
        std::size_t length_fields = 0;
        std::size_t te_fields = 0;
        std::size_t te_codings = 0;      // non-empty elements over all fields
        std::size_t te_chunked = 0;      // of those, "chunked" exactly
        bool te_last_chunked = false;    // the last non-empty element names chunked
        bool te_odd = false;             // an empty element or a parameter
        bool conn_close = false;
        bool conn_keep_alive = false;
        bool keep_alive = false;
        bool expect_continue = false;

    private:
        void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                             boost::beast::string_view target, int version,
                             error_code&) override;
        void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
        void on_field_impl(boost::beast::http::field f, boost::beast::string_view name,
                           boost::beast::string_view value, error_code& ec) override;
        void on_header_impl(error_code& ec) override;
        void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
        std::size_t on_body_impl(boost::beast::string_view body, error_code&) override;
        void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                                  error_code&) override {}
        std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                       error_code&) override;
        void on_finish_impl(error_code&) override {}
    };

    static Refusal classify(const Beast& p, const error_code& ec) noexcept;
    static IncomingError classify_body(const error_code& ec);
    // How many leading bytes make the next piece to give Beast (see feed_head), once
    // they are all in.
    std::optional<std::size_t> line_piece(std::string_view bytes) noexcept;
    std::optional<std::size_t> block_piece(std::string_view bytes) noexcept;
    HeadStep refuse(Refusal r) noexcept;
    // Gives Beast one whole piece: the bytes it took, or nothing once refused.
    std::optional<std::size_t> judge(std::string_view piece, Refusal too_long) noexcept;

    Beast p_;
    bool started_ = false;       // a byte other than CR or LF has arrived
    std::size_t scanned_ = 0;     // bytes of the pending piece searched for an LF in vain
    std::size_t line_start_ = 0;  // in the field block: the first line not yet known non-empty
    bool method_seen_ = false;   // the request line's first space has arrived
    IncomingError body_error_;
    bool body_failed_ = false;
};

}  // namespace corvane::engine
