/*
 * Turns a ResponseShape into the head's bytes and a FramingPlan, keeping no state between calls.
 * The fields are walked three times: read_fields judges them and collects what the framing depends
 * on, then frame_response settles body framing and reuse, sizes the buffer and fills it. Sizing
 * and filling share one predicate, `written`, and must go on doing so, because the bytes are
 * stored through a raw pointer without bounds checks.
 */
#include "engine/response_framing.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include <boost/beast/http/status.hpp>

#include "engine/text.hpp"
#include "util/ascii.hpp"

namespace corvane::engine {

namespace bhttp = boost::beast::http;

// Beast answers an unknown code with the text "<unknown-status>", which must not reach the wire.
// The empty result leaves the space after the code in place, as the status line's grammar
// requires.
std::string_view reason_phrase(std::uint16_t status) noexcept {
    const auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    if (r == "<unknown-status>") return {};
    return {r.data(), r.size()};
}

namespace {

// What a field means to the framing, judged once.
enum class Role : std::uint8_t { Invalid, Framing, Connection, Plain };

// Validity comes first, so a content-length with a value unfit to write is Invalid and never
// reaches parse_length.
Role role_of(const Field& f) noexcept {
    if (!is_valid_field_name(f.name) || !is_valid_field_value(f.value)) return Role::Invalid;
    if (util::ascii::iequals(f.name, "content-length") || util::ascii::iequals(f.name, "transfer-encoding"))
        return Role::Framing;
    if (util::ascii::iequals(f.name, "connection")) return Role::Connection;
    return Role::Plain;
}

constexpr std::size_t kKnownRoles = 32;  // beyond these, judged again when written

struct FieldFacts {
    // Not initialized: only entries below both fields.size() and kKnownRoles hold a role.
    std::array<Role, kKnownRoles> roles;
    std::optional<std::uint64_t> declared;  // the first valid content-length
    bool close = false;                     // connection: close
    bool keep_alive = false;                // connection: keep-alive
    bool has_date = false;
};

FieldFacts read_fields(std::span<const Field> fields) {
    FieldFacts facts;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& f = fields[i];
        const Role role = role_of(f);
        if (i < kKnownRoles) facts.roles[i] = role;
        if (role == Role::Framing) {
            // A transfer-encoding also lands in this branch, but has no effect on the plan.
            if (!facts.declared && util::ascii::iequals(f.name, "content-length"))
                facts.declared = text::parse_length(f.value);
        } else if (role == Role::Connection) {
            // Accumulated, since the tokens may be spread over several connection fields.
            facts.close = facts.close || text::has_token(f.value, "close");
            facts.keep_alive = facts.keep_alive || text::has_token(f.value, "keep-alive");
        } else if (role == Role::Plain && util::ascii::iequals(f.name, "date")) {
            facts.has_date = true;
        }
    }
    return facts;
}

}  // namespace

// No view in `shape` may point into `head`, which is resized and overwritten while the fields are
// still being read.
FramingPlan frame_response(const ResponseShape& shape, std::string& head) {
    const std::uint16_t status = shape.status;
    const bool informational = status / 100 == 1;
    const bool no_body = shape.head_request || informational || status == 204 || status == 304;
    const bool http10 = shape.version == HttpVersion::Http10;
    const FieldFacts facts = read_fields(shape.fields);

    std::optional<std::uint64_t> known_size;
    if (shape.body == BodyKind::InMemory) known_size = shape.body_size;
    else if (shape.body == BodyKind::Empty) known_size = 0;

    FramingPlan plan;
    std::optional<std::uint64_t> length_field;  // the content-length we write
    if (no_body) {
        // Without a body the length says what the GET would carry: what the builder
        // declared, or the size of a body it gave. An empty body declares nothing, so
        // no length is invented; 1xx and 204 never carry one.
        if (!informational && status != 204 && (status == 304 || shape.head_request)) {
            // A HEAD answer with 1200 bytes in memory and nothing declared says content-length:
            // 1200; a 304 to a GET with the same body says nothing.
            length_field = facts.declared;
            if (!length_field && shape.head_request && shape.body == BodyKind::InMemory)
                length_field = shape.body_size;
        }
    } else if (facts.declared || known_size) {
        // The declared length wins even over a body of another size: 10 declared over 4 bytes in
        // memory plans 10. A length of 0 plans no body, yet content-length: 0 is still written so
        // the peer need not wait for a close.
        plan.length = facts.declared ? *facts.declared : *known_size;
        plan.framing = plan.length > 0 ? BodyFraming::Length : BodyFraming::None;
        length_field = plan.length;
    } else {
        plan.framing = http10 ? BodyFraming::UntilClose : BodyFraming::Chunked;
    }
    const bool refused_framing = (shape.repeated_length || shape.unread_body) && status >= 400;
    // A 101 counts as informational, so its plan never reports keep-alive, although no
    // "connection: close" is written for it.
    plan.keep_alive = shape.reusable && !facts.close && !informational && !refused_framing &&
                      plan.framing != BodyFraming::UntilClose;
    const bool keep = plan.keep_alive;

    auto written = [&](std::size_t i) {
        const Role role = i < kKnownRoles ? facts.roles[i] : role_of(shape.fields[i]);
        if (role == Role::Invalid || role == Role::Framing) return false;
        // A response's own "connection: close" makes `keep` false, so it is dropped here and
        // replaced by the engine's line rather than sent twice.
        return role != Role::Connection || keep || status == 101;
    };
    const std::string_view reason = reason_phrase(status);
    const std::string_view date = facts.has_date ? std::string_view() : shape.date;

    // Sized first, then written in place. The status line, our own fields (connection,
    // date, content-length, transfer-encoding) and the final CRLF fit in 192 bytes.
    std::size_t room = 192 + date.size() + reason.size();
    // The 4 covers ": " and CRLF: content-type with text/html takes 12 + 9 + 4 = 25 bytes.
    for (std::size_t i = 0; i < shape.fields.size(); ++i)
        if (written(i)) room += shape.fields[i].name.size() + shape.fields[i].value.size() + 4;
    head.resize(room);
    char* p = head.data();
    auto put = [&p](std::string_view s) {
        if (s.empty()) return;  // an empty view may hold a null pointer: no memcpy then
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    };
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of range.
    auto put_number = [&p](std::uint64_t v) { p = std::to_chars(p, p + 20, v).ptr; };
    put("HTTP/1.1 ");
    put_number(status);
    *p++ = ' ';
    put(reason);
    put("\r\n");
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (!written(i)) continue;
        const auto& f = shape.fields[i];
        for (const char c : f.name) *p++ = util::ascii::to_lower(c);
        put(": ");
        put(f.value);
        put("\r\n");
    }
    // HTTP/1.0 closes by default, so staying open must be said, unless a connection field already
    // written says it.
    if (!keep && status != 101)
        put("connection: close\r\n");
    else if (keep && http10 && !facts.keep_alive)
        put("connection: keep-alive\r\n");
    if (!date.empty()) {
        put("date: ");
        put(date);
        put("\r\n");
    }
    if (length_field) {
        put("content-length: ");
        put_number(*length_field);
        put("\r\n");
    }
    if (plan.framing == BodyFraming::Chunked) put("transfer-encoding: chunked\r\n");
    put("\r\n");
    // Cuts off the unused part of the estimate.
    head.resize(static_cast<std::size_t>(p - head.data()));
    return plan;
}

}  // namespace corvane::engine
