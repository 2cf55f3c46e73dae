#include "engine/response_parser.hpp"

#include <algorithm>
#include <cstring>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "engine/read_buffer.hpp"

namespace corvane::engine {
namespace {

namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;
using beast_view = boost::beast::string_view;

class BeastResponseParser final : public bhttp::basic_parser<false> {
public:
    BeastResponseParser(const ResponseLimits& limits, bool head_request, ResponseMessage& out)
        : limit_(limits.max_body_bytes), out_(out) {
        header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_head_bytes,
                                                                      UINT32_MAX)));
        body_limit(boost::none);  // counted here, against our own limit
        eager(true);
        if (head_request) skip(true);
    }

    std::optional<ResponseFailure> failure;

private:
    void on_request_impl(bhttp::verb, beast_view, beast_view, int, error_code&) override {}
    void on_response_impl(int code, beast_view, int, error_code& ec) override {
        // Three digits are not enough: a status below 100 names no class of answer.
        if (code < 100) {
            ec = bhttp::error::bad_status;
            return;
        }
        out_.status = static_cast<std::uint16_t>(code);
        out_.fields.clear();
    }
    void on_field_impl(bhttp::field, beast_view name, beast_view value, error_code& ec) override {
        if (in_trailers_) {
            failure = ResponseFailure::Trailers;
            ec = bhttp::error::bad_field;
            return;
        }
        out_.fields.emplace_back(std::string(name.data(), name.size()),
                                 std::string(value.data(), value.size()));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast_view data, error_code& ec) override { return append(data, ec); }
    void on_chunk_header_impl(std::uint64_t size, beast_view, error_code&) override {
        if (size == 0) in_trailers_ = true;
    }
    std::size_t on_chunk_body_impl(std::uint64_t, beast_view data, error_code& ec) override {
        return append(data, ec);
    }
    void on_finish_impl(error_code&) override {}

    // The running total is tested before the bytes are kept.
    std::size_t append(beast_view data, error_code& ec) {
        total_ += data.size();
        if (limit_ && total_ > *limit_) {
            failure = ResponseFailure::BodyTooLarge;
            ec = bhttp::error::body_limit;
            return 0;
        }
        out_.body.insert(out_.body.end(), data.begin(), data.end());
        return data.size();
    }

    std::optional<std::uint64_t> limit_;
    std::uint64_t total_ = 0;
    bool in_trailers_ = false;
    ResponseMessage& out_;
};

// Control bytes in a field value would make the parser refuse the whole response;
// within the head they become 0x80, which the parser accepts and the caller drops.
// CR and LF keep their framing role. `data` starts at a line start of the head (the
// parser consumes whole heads), so the head ends at a leading empty line or at the
// first CRLF CRLF.
void soften_head_controls(char* data, std::size_t size) noexcept {
    const std::string_view view(data, size);
    if (view.starts_with("\r\n")) return;
    const std::size_t end = view.find("\r\n\r\n");
    const std::size_t limit = end == std::string_view::npos ? size : end;
    for (std::size_t i = 0; i < limit; ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        if ((b < 0x20 && b != '\t' && b != '\r' && b != '\n') || b == 0x7F) {
            data[i] = static_cast<char>(0x80);
        }
    }
}

}  // namespace

struct ResponseParser::Impl {
    Impl(ResponseLimits l, bool head) : limits(l), head_request(head), buffer(l.max_head_bytes) {}

    ResponseLimits limits;
    bool head_request;
    ReadBuffer buffer;
    std::optional<BeastResponseParser> beast;
};

std::string ResponseError::describe() const {
    switch (failure) {
        case ResponseFailure::HeadTooLarge: return "message head is too large";
        case ResponseFailure::ClosedEarly: return "connection closed before message completed";
        case ResponseFailure::BodyTooLarge: return "response body too large";
        case ResponseFailure::Trailers: return "trailer fields in response";
        case ResponseFailure::Malformed: break;
    }
    return fmt::format("invalid HTTP response: {}", detail);
}

ResponseParser::ResponseParser(ResponseLimits limits, bool head_request)
    : impl_(std::make_unique<Impl>(limits, head_request)) {
    impl_->beast.emplace(impl_->limits, head_request, message_);
}

ResponseParser::~ResponseParser() = default;

std::span<char> ResponseParser::prepare() {
    if (state_ != State::NeedMore) return {};
    return impl_->buffer.prepare();
}

ResponseParser::State ResponseParser::commit(std::size_t n) {
    if (state_ != State::NeedMore) return state_;
    impl_->buffer.commit(n);
    return parse();
}

ResponseParser::State ResponseParser::fail(ResponseFailure failure, std::string detail) {
    error_ = ResponseError{failure, std::move(detail)};
    state_ = State::Failed;
    return state_;
}

ResponseParser::State ResponseParser::parse() {
    Impl& im = *impl_;
    for (;;) {
        BeastResponseParser& p = *im.beast;
        if (p.is_done()) {
            const std::uint16_t status = message_.status;
            if (status >= 100 && status < 200 && status != 101) {
                // An interim answer: the final response follows. Beast parsers are
                // not reusable.
                im.beast.emplace(im.limits, im.head_request, message_);
                continue;
            }
            state_ = State::Done;
            return state_;
        }
        const std::string_view input = im.buffer.view();
        if (input.empty()) break;
        // The view is the buffer's own storage, which is ours to change.
        if (!p.is_header_done()) soften_head_controls(const_cast<char*>(input.data()), input.size());
        error_code ec;
        const std::size_t used = p.put(boost::asio::const_buffer(input.data(), input.size()), ec);
        im.buffer.consume(used);
        if (ec == bhttp::error::need_more) break;
        if (ec) {
            if (p.failure) return fail(*p.failure);
            if (ec == bhttp::error::header_limit) return fail(ResponseFailure::HeadTooLarge);
            return fail(ResponseFailure::Malformed, ec.message());
        }
        if (used == 0 && !p.is_done()) break;
    }
    // More input is needed; a head that fills the buffer at its largest never ends.
    if (im.buffer.full()) return fail(ResponseFailure::HeadTooLarge);
    return state_;
}

ResponseParser::State ResponseParser::finish() {
    if (state_ != State::NeedMore) return state_;
    BeastResponseParser& p = *impl_->beast;
    // The parser has seen every buffered byte and asked for more.
    if (!p.got_some()) return fail(ResponseFailure::ClosedEarly);
    error_code ec;
    p.put_eof(ec);
    if (ec) {
        if (p.failure) return fail(*p.failure);
        if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
            ec == bhttp::error::short_read) {
            return fail(ResponseFailure::ClosedEarly);
        }
        return fail(ResponseFailure::Malformed, ec.message());
    }
    return parse();
}

ResponseParser::State ResponseParser::feed(std::string_view bytes) {
    while (state_ == State::NeedMore && !bytes.empty()) {
        const std::span<char> room = prepare();
        const std::size_t n = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), n);
        bytes.remove_prefix(n);
        commit(n);
    }
    return state_;
}

}  // namespace corvane::engine
