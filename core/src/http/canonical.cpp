/*
 * Builds HTTP responses under checks and brings them into the form handed to the wire layer. A
 * builder yields a response only once a status is set; normalizing then removes hop-by-hop fields
 * and replaces the content-length with one computed from the body, and conversion moves status,
 * fields and bytes into the protocol type. Normalizing has to come before conversion, which checks
 * the status range and the fields but does not look at framing. Failures travel as error values
 * that carry the details of their kind. Ready-made plain text bodies for common error statuses are
 * shared by reference.
 */
#include "http/canonical.hpp"

#include <array>

#include "util/ascii.hpp"

namespace corvane::http {

// Like the other factories here, sets the kind together with just the fields that message() and
// debug() read for that kind. A new kind therefore needs a factory and a case in both switches.
ResponseConstructionError ResponseConstructionError::invalid_status(std::uint16_t status) noexcept {
    ResponseConstructionError e;
    e.kind_ = Kind::InvalidStatus;
    e.status_ = status;
    return e;
}

ResponseConstructionError ResponseConstructionError::invalid_header(HeaderError he) noexcept {
    ResponseConstructionError e;
    e.kind_ = Kind::InvalidHeader;
    e.header_error_ = he;
    return e;
}

ResponseConstructionError ResponseConstructionError::forbidden_framing_header(std::string name) {
    ResponseConstructionError e;
    e.kind_ = Kind::ForbiddenFramingHeader;
    e.text_ = std::move(name);
    return e;
}

ResponseConstructionError ResponseConstructionError::body_already_consumed() noexcept {
    ResponseConstructionError e;
    e.kind_ = Kind::BodyAlreadyConsumed;
    return e;
}

ResponseConstructionError ResponseConstructionError::content_length_mismatch(
    std::uint64_t declared, std::uint64_t actual) noexcept {
    ResponseConstructionError e;
    e.kind_ = Kind::ContentLengthMismatch;
    e.declared_ = declared;
    e.actual_ = actual;
    return e;
}

std::string ResponseConstructionError::message() const {
    switch (kind_) {
        case Kind::InvalidStatus: return fmt::format("invalid status code: {}", status_);
        case Kind::InvalidHeader: return fmt::format("invalid header: {}", header_error_);
        case Kind::ForbiddenFramingHeader:
            return fmt::format("forbidden framing header: {}", text_);
        case Kind::BodyAlreadyConsumed: return "response body already consumed";
        case Kind::ContentLengthMismatch:
            return fmt::format("content-length mismatch: declared {}, actual {}", declared_,
                               actual_);
    }
    // Reached only if kind_ holds none of the kinds handled above.
    return {};
}

std::string ResponseConstructionError::debug() const {
    switch (kind_) {
        case Kind::InvalidStatus: return fmt::format("InvalidStatus({})", status_);
        case Kind::InvalidHeader:
            return fmt::format("InvalidHeader({})", debug_name(header_error_));
        // {:?} quotes and escapes the name, so control characters in it stay visible in the
        // output; message() prints it raw.
        case Kind::ForbiddenFramingHeader: return fmt::format("ForbiddenFramingHeader({:?})", text_);
        case Kind::BodyAlreadyConsumed: return "BodyAlreadyConsumed";
        case Kind::ContentLengthMismatch:
            return fmt::format("ContentLengthMismatch {{ declared: {}, actual: {} }}", declared_,
                               actual_);
    }
    return {};
}

// Accepts any three-digit code, registered or not: 100 and 999 pass, 99 and 1000 are refused.
Result<StatusCode, ResponseConstructionError> StatusCode::create(std::uint16_t code) noexcept {
    if (code < 100 || code > 999) return err(ResponseConstructionError::invalid_status(code));
    return StatusCode(code);
}

CanonicalBody CanonicalBody::from_bytes(corvane::Bytes data) noexcept {
    CanonicalBody b;
    b.data_ = std::move(data);
    return b;
}

Result<Response, ResponseConstructionError> ResponseBuilder::body(CanonicalBody body) && {
    // A missing status is reported as invalid status 0, a value StatusCode::create refuses. The
    // check precedes the moves, so a failed call leaves the builder's headers in place.
    if (!status) return err(ResponseConstructionError::invalid_status(0));
    Response r;
    r.headers = std::move(headers);
    r.status = *status;
    r.body = std::move(body);
    return r;
}

namespace canonical {
namespace {

// Names are in lower case because the lookup passes them as the lowered side of the comparison.
constexpr std::array<std::string_view, 9> kHopByHop = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "proxy-connection",
    "te",         "trailer",    "transfer-encoding",  "upgrade",
};

// 1xx, 204 and 304 carry neither a body nor a content-length.
bool status_forbids_body(std::uint16_t status) noexcept {
    return (status >= 100 && status <= 199) || status == 204 || status == 304;
}

}  // namespace

bool is_hop_by_hop_header(std::string_view name) noexcept {
    for (auto hop : kHopByHop)
        if (util::ascii::lowered_equals(name, hop)) return true;
    return false;
}

void strip_hop_by_hop(HeaderBlock& headers) {
    headers.remove_if([](const HeaderField& f) { return is_hop_by_hop_header(f.name.as_str()); });
}

void remove_header(HeaderBlock& headers, std::string_view lower_name) {
    headers.remove_if(
        [&](const HeaderField& f) { return util::ascii::lowered_equals(f.name.as_str(), lower_name); });
}

Result<void, ResponseConstructionError> normalize_metadata(std::uint16_t status,
                                                           HeaderBlock& headers,
                                                           std::uint64_t body_length,
                                                           bool is_head) {
    // Both removals come before the push below, so a length set earlier cannot remain beside the
    // computed one, and a transfer-encoding field cannot contradict it.
    strip_hop_by_hop(headers);
    remove_header(headers, "content-length");
    // A GET with status 200 and an empty body still gets "content-length: 0". A HEAD with length 0
    // gets no such field, nor does a 304 whatever its length.
    if (status_forbids_body(status) || (is_head && body_length == 0)) return {};
    if (auto ok = headers.push_str("content-length", fmt::format_int(body_length).str()); !ok)
        return err(ResponseConstructionError::invalid_header(ok.error()));
    return {};
}

Result<Response, ResponseConstructionError> normalize_response(Response response, bool is_head) {
    // The length of the body as built: a HEAD answer announces what GET would send.
    const std::uint64_t length = response.body.length();
    // Must follow the reading of the length: a HEAD for a 1234-byte body goes out empty but with
    // "content-length: 1234".
    if (is_head || status_forbids_body(response.status)) response.body = CanonicalBody::empty();
    if (auto ok = normalize_metadata(response.status, response.headers, length, is_head); !ok)
        return err(std::move(ok).error());
    return response;
}

Result<http::wire::Response, ResponseConstructionError> to_protocol_response(Response response) {
    // Checked again because the status is a plain number here, not a StatusCode.
    if (response.status < 100 || response.status > 999)
        return err(ResponseConstructionError::invalid_status(response.status));
    http::wire::Response out;
    out.status = response.status;
    auto fields = std::move(response.headers).into_fields();
    out.fields.reserve(fields.size());
    for (auto& f : fields) {
        // A refused field fails the whole conversion, reported as InvalidValue whichever part was
        // refused.
        if (!out.append(std::move(f.name).into_string(), std::move(f.value).into_string()))
            return err(ResponseConstructionError::invalid_header(HeaderError::InvalidValue));
    }
    // If the body yields no bytes, the default body of the new response stays.
    if (auto bytes = std::move(response.body).take_bytes()) out.body = std::move(*bytes);
    return out;
}


// The views point at string literals, so they stay valid for the whole run. A status not listed
// gives an empty view.
std::string_view error_text(std::uint16_t status) noexcept {
    switch (status) {
        case 400: return "400 Bad Request\n";
        case 403: return "403 Forbidden\n";
        case 404: return "404 Not Found\n";
        case 405: return "405 Method Not Allowed\n";
        case 408: return "408 Request Timeout\n";
        case 413: return "413 Payload Too Large\n";
        case 414: return "414 URI Too Long\n";
        case 431: return "431 Request Header Fields Too Large\n";
        case 500: return "500 Internal Server Error\n";
        case 501: return "501 Not Implemented\n";
        case 503: return "503 Service Unavailable\n";
        case 504: return "504 Gateway Timeout\n";
        default: return {};
    }
}

const corvane::Bytes& error_body(std::uint16_t status) noexcept {
    // Must match the cases of error_text: a status added only there would get the empty body from
    // error_body, and one added only here would get empty bytes.
    static constexpr std::uint16_t kStatuses[] = {400, 403, 404, 405, 408, 413,
                                                  414, 431, 500, 501, 503, 504};
    // Filled once, on the first call, with initialization guarded by the language against
    // concurrent callers. Later calls return references into this array, so they copy nothing and
    // callers may hold the reference.
    static const auto bodies = [] {
        std::array<corvane::Bytes, std::size(kStatuses)> out;
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = corvane::Bytes::copy_from(error_text(kStatuses[i]));
        return out;
    }();
    static const corvane::Bytes none;
    for (std::size_t i = 0; i < bodies.size(); ++i)
        if (kStatuses[i] == status) return bodies[i];
    return none;
}

}  // namespace canonical
}  // namespace corvane::http
