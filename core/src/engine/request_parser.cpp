#include "engine/request_parser.hpp"

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "engine/text.hpp"
#include "util/ascii.hpp"

namespace corvane::engine {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

std::uint16_t status(Refusal r) noexcept {
    switch (r) {
        case Refusal::RequestLineTooLong: return 414;
        case Refusal::HeaderFieldsTooLarge:
        case Refusal::TooManyFields: return 431;
        case Refusal::DeclaredBodyTooLarge: return 413;
        case Refusal::UnsupportedTransferCoding: return 501;
        default: return 400;
    }
}

std::string_view reason(Refusal r) noexcept {
    switch (r) {
        case Refusal::RequestLineTooLong: return "request line too long";
        case Refusal::HeaderFieldsTooLarge: return "header fields too large";
        case Refusal::TooManyFields: return "too many header fields";
        case Refusal::BadMethod: return "bad method";
        case Refusal::BadTarget: return "bad request target";
        case Refusal::BadVersion: return "bad HTTP version";
        case Refusal::BadFieldName: return "bad header field name";
        case Refusal::BadFieldValue: return "bad header field value";
        case Refusal::BadLineEnding: return "bad line ending";
        case Refusal::BadContentLength: return "bad content-length";
        case Refusal::ContentLengthList: return "content-length holds a list";
        case Refusal::DifferingContentLength: return "differing content-length values";
        case Refusal::TransferEncodingWithLength:
            return "transfer-encoding together with content-length";
        case Refusal::TransferEncodingNotChunked:
            return "transfer-encoding does not end in a single chunked";
        case Refusal::TransferEncodingInHttp10: return "transfer-encoding in an HTTP/1.0 request";
        case Refusal::Malformed: return "malformed request head";
        case Refusal::DeclaredBodyTooLarge: return "declared body too large";
        case Refusal::UnsupportedTransferCoding: return "transfer coding not implemented";
    }
    return "malformed request head";
}

namespace {

std::uint32_t clamp32(std::size_t n) noexcept {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
}

// The request line's limit with its CRLF.
std::size_t line_limit(const ParserLimits& l) noexcept {
    return std::min<std::size_t>(l.max_request_line_bytes, SIZE_MAX - 2) + 2;
}

boost::asio::const_buffer buffer_of(std::string_view s) noexcept { return {s.data(), s.size()}; }

}  // namespace

// ---- Beast's callbacks -------------------------------------------------------------

RequestParser::Beast::Beast(RequestHead& h, const ParserLimits& l) : head(h), limits(l) {
    header_limit(clamp32(line_limit(l)));
    body_limit(l.max_body_bytes ? boost::optional<std::uint64_t>(*l.max_body_bytes) : boost::none);
}

void RequestParser::Beast::on_request_impl(bhttp::verb, beast::string_view method,
                                           beast::string_view target, int version,
                                           error_code&) {
    http10 = version < 11;
    head.reset({method.data(), method.size()}, {target.data(), target.size()},
               http10 ? HttpVersion::Http10 : HttpVersion::Http11);
    line_done = true;
    header_limit(clamp32(limits.max_header_bytes));
}

void RequestParser::Beast::on_field_impl(bhttp::field f, beast::string_view name_in,
                                         beast::string_view value_in, error_code& ec) {
    if (is_header_done()) return;  // trailers are read and dropped
    const std::string_view name{name_in.data(), name_in.size()};
    const std::string_view value{value_in.data(), value_in.size()};
    if (++fields > limits.max_header_count) {
        refusal = Refusal::TooManyFields;
        ec = bhttp::error::header_limit;
        return;
    }
    switch (f) {
        case bhttp::field::content_length:
            ++length_fields;
            // Beast accepts "5, 5"; a list is ambiguous framing to somebody.
            if (value.find(',') != std::string_view::npos) {
                refusal = Refusal::ContentLengthList;
                ec = bhttp::error::bad_content_length;
                return;
            }
            break;
        case bhttp::field::transfer_encoding:
            ++te_fields;
            text::for_each_element(value, [&](std::string_view coding) {
                if (coding.empty()) {
                    te_odd = true;
                    return;
                }
                const auto semi = coding.find(';');
                if (semi != std::string_view::npos) te_odd = true;
                const bool chunked = util::ascii::iequals(text::trim_ows(coding.substr(0, semi)), "chunked");
                ++te_codings;
                te_last_chunked = chunked;
                if (chunked) ++te_chunked;
            });
            break;
        case bhttp::field::connection:
            text::for_each_element(value, [&](std::string_view t) {
                if (util::ascii::iequals(t, "close")) conn_close = true;
                if (util::ascii::iequals(t, "keep-alive")) conn_keep_alive = true;
            });
            break;
        case bhttp::field::expect:
            if (util::ascii::iequals(text::trim_ows(value), "100-continue")) expect_continue = true;
            break;
        default:
            break;
    }
    head.mutable_headers().append(name, value);
}

void RequestParser::Beast::on_header_impl(error_code& ec) {
    if (te_fields > 0) {
        // Framing a body by anything but one final chunked is refused outright; chunked
        // after a coding we do not implement (or with parameters) is refused as such,
        // never passed on as if the body were only chunked.
        if (http10)
            refusal = Refusal::TransferEncodingInHttp10;
        else if (length_fields > 0)
            refusal = Refusal::TransferEncodingWithLength;
        else if (!te_last_chunked || te_chunked != 1 || !chunked())
            refusal = Refusal::TransferEncodingNotChunked;
        else if (te_codings != 1 || te_odd)
            refusal = Refusal::UnsupportedTransferCoding;
        if (refusal) {
            ec = bhttp::error::bad_transfer_encoding;
            return;
        }
    }
    keep_alive = http10 ? (conn_keep_alive && !conn_close) : !conn_close;
    expect_continue = expect_continue && !http10;
}

std::size_t RequestParser::Beast::on_body_impl(beast::string_view body, error_code&) {
    if (!body.empty()) data = Bytes::copy_from(std::string_view{body.data(), body.size()});
    return body.size();
}

std::size_t RequestParser::Beast::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                                     error_code&) {
    if (!body.empty()) data = Bytes::copy_from(std::string_view{body.data(), body.size()});
    return body.size();
}

// ---- the parser --------------------------------------------------------------------

RequestParser::RequestParser(RequestHead& head, const ParserLimits& limits) : p_(head, limits) {}

bool RequestParser::got_some() const noexcept { return started_; }
bool RequestParser::line_done() const noexcept { return p_.line_done; }
bool RequestParser::head_done() const noexcept { return p_.is_header_done(); }
bool RequestParser::body_done() const noexcept { return p_.is_done(); }
bool RequestParser::expects_continue() const noexcept { return p_.expect_continue; }
bool RequestParser::keep_alive() const noexcept { return p_.keep_alive; }
bool RequestParser::repeated_length() const noexcept { return p_.length_fields > 1; }
bool RequestParser::declares_body() const noexcept {
    if (!p_.is_header_done()) return false;
    const auto length = p_.content_length();
    return p_.chunked() || (length && *length > 0);
}

Refusal RequestParser::classify(const Beast& p, const error_code& ec) noexcept {
    if (p.refusal) return *p.refusal;
    // Beast meets both framings first in either order: say which conflict it was.
    if ((ec == bhttp::error::bad_content_length && p.te_fields > 0) ||
        (ec == bhttp::error::bad_transfer_encoding && p.length_fields > 0))
        return Refusal::TransferEncodingWithLength;
    if (ec == bhttp::error::header_limit)
        return p.line_done ? Refusal::HeaderFieldsTooLarge : Refusal::RequestLineTooLong;
    if (ec == bhttp::error::bad_method) return Refusal::BadMethod;
    if (ec == bhttp::error::bad_target) return Refusal::BadTarget;
    if (ec == bhttp::error::bad_version) return Refusal::BadVersion;
    if (ec == bhttp::error::bad_field) return Refusal::BadFieldName;
    if (ec == bhttp::error::bad_value) return Refusal::BadFieldValue;
    if (ec == bhttp::error::bad_content_length) return Refusal::BadContentLength;
    if (ec == bhttp::error::multiple_content_length) return Refusal::DifferingContentLength;
    if (ec == bhttp::error::bad_transfer_encoding) return Refusal::TransferEncodingNotChunked;
    if (ec == bhttp::error::bad_line_ending) return Refusal::BadLineEnding;
    if (ec == bhttp::error::body_limit) return Refusal::DeclaredBodyTooLarge;
    return Refusal::Malformed;
}

// A failure inside the body: malformed framing from the peer, except our body limit.
IncomingError RequestParser::classify_body(const error_code& ec) {
    using Kind = IncomingError::Kind;
    if (ec == bhttp::error::body_limit) return {"request body too large", Kind::Transport};
    if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension)
        return {"bad chunked encoding", Kind::Framing};
    if (ec == bhttp::error::header_limit) return {"chunked trailer too large", Kind::Framing};
    return {"bad request body framing", Kind::Framing};
}

// Beast gets the head in pieces that depend on the bytes alone: the request line once
// its LF is in (or its limit reached), then the field block once its empty line is in
// (or its limit reached), each judged in one put. Given part of a head, Beast looks at
// it again only once the whole head or the limit is in, so a fault that came in a later
// read went unseen, and one split of the same bytes got 400 where another got 414.

RequestParser::HeadStep RequestParser::refuse(Refusal r) noexcept {
    p_.refusal = r;
    return HeadStep::Refused;
}

std::optional<std::size_t> RequestParser::judge(std::string_view piece, Refusal too_long) noexcept {
    const bool line = !p_.line_done;
    error_code ec;
    const std::size_t used = p_.put(buffer_of(piece), ec);
    if (ec && ec != bhttp::error::need_more) {
        p_.refusal = classify(p_, ec);
    } else if (line ? !p_.line_done : !p_.is_header_done()) {
        // A whole piece Beast still waits on: it ended at the limit, or its line oddly.
        p_.refusal = !piece.ends_with('\n')      ? too_long
                     : piece.ends_with("\r\n") ? Refusal::Malformed
                                                : Refusal::BadLineEnding;
    }
    if (p_.refusal) return std::nullopt;
    return used;
}

std::optional<std::size_t> RequestParser::line_piece(std::string_view bytes) noexcept {
    const std::size_t limit = line_limit(p_.limits);
    const std::string_view in = bytes.substr(0, limit);
    const auto lf = in.find('\n', scanned_);
    if (lf != std::string_view::npos) return lf + 1;
    scanned_ = in.size();
    if (in.size() == limit) return limit;
    return std::nullopt;
}

std::optional<std::size_t> RequestParser::block_piece(std::string_view bytes) noexcept {
    const std::size_t limit = p_.limits.max_header_bytes;
    const std::string_view in = bytes.substr(0, limit);
    // The block ends at its first empty line. A bare LF ends a line here too, so that
    // Beast judges (and refuses) a block that uses them without waiting for a limit.
    for (;;) {
        const std::size_t at = line_start_;
        if (at < in.size() && in[at] == '\n') return at + 1;
        if (at + 1 < in.size() && in[at] == '\r' && in[at + 1] == '\n') return at + 2;
        if (at + 1 >= in.size()) break;  // empty or not, it cannot be told yet
        const auto lf = in.find('\n', std::max(at, scanned_));
        if (lf == std::string_view::npos) {
            scanned_ = in.size();
            break;
        }
        line_start_ = lf + 1;
    }
    if (in.size() == limit) return limit;
    return std::nullopt;
}

RequestParser::HeadStep RequestParser::feed_head(std::string_view bytes, std::size_t& consumed,
                                                 bool input_full) {
    consumed = 0;
    if (p_.refusal) return HeadStep::Refused;
    if (p_.is_header_done()) return HeadStep::Head;
    if (!started_) {
        // Empty lines before a request line are skipped.
        while (consumed < bytes.size() && (bytes[consumed] == '\r' || bytes[consumed] == '\n'))
            ++consumed;
        bytes.remove_prefix(consumed);
        started_ = !bytes.empty();
    }
    while (started_ && !p_.is_header_done()) {
        const bool line = !p_.line_done;
        if (line) {
            // A byte that cannot be in a method is refused as it arrives, so a peer
            // speaking something else is answered without waiting for a line end; Beast
            // refuses the whole line for the same byte.
            const std::string_view in = bytes.substr(0, line_limit(p_.limits));
            for (std::size_t i = scanned_; !method_seen_ && i < in.size(); ++i) {
                const auto c = static_cast<unsigned char>(in[i]);
                if (c == ' ' && i > 0) method_seen_ = true;
                else if (!util::ascii::is_token_char(c)) return refuse(Refusal::BadMethod);
            }
        }
        const Refusal too_long = line ? Refusal::RequestLineTooLong : Refusal::HeaderFieldsTooLarge;
        const auto n = line ? line_piece(bytes) : block_piece(bytes);
        if (!n) return input_full && consumed == 0 ? refuse(too_long) : HeadStep::NeedMore;
        const auto used = judge(bytes.substr(0, *n), too_long);
        if (!used) return HeadStep::Refused;
        consumed += *used;
        bytes.remove_prefix(*used);
        scanned_ = 0;
        line_start_ = 0;
    }
    return p_.is_header_done() ? HeadStep::Head : HeadStep::NeedMore;
}

RequestParser::BodyStep RequestParser::feed_body(std::string_view bytes, std::size_t& consumed,
                                                 bool input_full) {
    consumed = 0;
    for (;;) {
        if (body_failed_) return BodyStep::Failed;
        if (p_.is_done()) return BodyStep::Done;
        if (bytes.empty()) break;
        error_code ec;
        p_.data.reset();
        const std::size_t n = p_.put(buffer_of(bytes), ec);
        consumed += n;
        bytes.remove_prefix(n);
        if (ec && ec != bhttp::error::need_more) {
            body_failed_ = true;
            body_error_ = classify_body(ec);
            return BodyStep::Failed;
        }
        if (p_.data) return BodyStep::Data;
        if (p_.is_done()) return BodyStep::Done;
        if (ec == bhttp::error::need_more || n == 0) break;
    }
    if (input_full && consumed == 0) {
        body_failed_ = true;
        body_error_ = {"chunk framing too large", IncomingError::Kind::Framing};
        return BodyStep::Failed;
    }
    return BodyStep::NeedMore;
}

Bytes RequestParser::take_data() noexcept {
    Bytes out;
    if (p_.data) out = std::move(*p_.data);
    p_.data.reset();
    return out;
}

}  // namespace corvane::engine
