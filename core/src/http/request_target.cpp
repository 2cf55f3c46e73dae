/*
 * Checks a request target and cuts it into path and query. The tests in parse() run in a fixed
 * order, so a text with several faults reports the first one met. Text beginning with "/" goes on
 * to parse_origin_form(), which checks nothing itself.
 */
#include "http/request_target.hpp"

#include "util/whitespace.hpp"

namespace corvane::http {

std::string_view message(RequestTargetError e) noexcept {
    switch (e) {
        case RequestTargetError::Empty: return "request target is empty";
        case RequestTargetError::MissingLeadingSlash: return "request target must start with '/'";
        case RequestTargetError::ContainsWhitespace: return "request target contains whitespace";
        case RequestTargetError::AbsoluteForm: return "absolute URI not supported";
        case RequestTargetError::AuthorityForm: return "authority-form URI not supported";
        case RequestTargetError::AsteriskForm: return "asterisk-form URI not supported";
    }
    return "request target is empty";
}

Result<RequestTarget, RequestTargetError> RequestTarget::parse(std::string_view text) {
    if (text.empty()) return err(RequestTargetError::Empty);
    if (text == "*") return err(RequestTargetError::AsteriskForm);
    // Before the form checks, so "http://a b" is a whitespace fault.
    if (util::contains_white_space(text)) return err(RequestTargetError::ContainsWhitespace);
    if (text.front() == '/') return parse_origin_form(std::string(text));
    if (text.find("://") != std::string_view::npos) return err(RequestTargetError::AbsoluteForm);
    if (text.find_first_of("@:") != std::string_view::npos)
        return err(RequestTargetError::AuthorityForm);
    return err(RequestTargetError::MissingLeadingSlash);
}

RequestTarget RequestTarget::parse_origin_form(std::string raw) {
    RequestTarget t;
    const auto q = raw.find('?');
    if (q == std::string::npos) {
        t.path = raw;
    } else {
        t.path = raw.substr(0, q);
        // "/a?" yields no query, while raw still shows the "?"; "/a?b?c" yields "b?c".
        if (q + 1 < raw.size()) t.query = raw.substr(q + 1);
    }
    // Moved last, as the searches and copies above read from it.
    t.raw = std::move(raw);
    return t;
}

}  // namespace corvane::http
