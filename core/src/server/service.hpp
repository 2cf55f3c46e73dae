#pragma once
// The interface of an application object that answers every request of a server, how
// it wants request bodies delivered, and the errors it can answer with.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "http/message.hpp"
#include "http/canonical.hpp"
#include "server/service_request.hpp"
#include "runtime/asio.hpp"
#include "runtime/race.hpp"
#include "runtime/time.hpp"
#include "util/format.hpp"
#include "util/result.hpp"

namespace corvane::server {

enum class RequestBodyMode : std::uint8_t {
    Reject = 0,  // never hand body bytes to the service
    Buffer = 1,  // read the whole body first, hand over the bytes
    Stream = 2,  // hand the incoming body over as a stream
};

// "reject", "buffer", "stream".
std::string_view request_body_mode_name(RequestBodyMode m) noexcept;

class ServiceError {
public:
    enum class Kind : std::uint8_t { Internal = 0, Rejected = 1, Panicked = 2, Timeout = 3 };

    ServiceError() = default;
    static ServiceError internal(std::string message) {
        return ServiceError(Kind::Internal, 0, std::move(message));
    }
    static ServiceError rejected(std::uint16_t status, std::string reason) {
        return ServiceError(Kind::Rejected, status, std::move(reason));
    }
    static ServiceError panicked(std::string message) {
        return ServiceError(Kind::Panicked, 0, std::move(message));
    }
    static ServiceError timeout(std::string message) {
        return ServiceError(Kind::Timeout, 0, std::move(message));
    }

    Kind kind() const noexcept { return kind_; }
    std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(kind_); }
    // The status carried by Rejected; 0 for the other cases.
    std::uint16_t status() const noexcept { return status_; }
    // The message, or the reason of Rejected.
    const std::string& text() const noexcept { return text_; }

    // "internal error: {}", "rejected ({}): {}", "handler panicked: {}",
    // "handler timeout: {}".
    std::string message() const;

    // The plain-text answer: 500 for Internal and Panicked, 504 for Timeout, the
    // carried status for Rejected (500 when it is not a final status, that is outside
    // 200..999), always built as for a request other than HEAD.
    http::wire::Response to_response() const;

    friend bool operator==(const ServiceError&, const ServiceError&) = default;

private:
    ServiceError(Kind kind, std::uint16_t status, std::string text)
        : kind_(kind), status_(status), text_(std::move(text)) {}

    Kind kind_ = Kind::Internal;
    std::uint16_t status_ = 0;
    std::string text_;
};

using ServiceResult = Result<http::Response, ServiceError>;

// One instance serves every connection of a server, from several worker threads at
// once: an implementation protects what it shares between calls.
class Service {
public:
    virtual ~Service() = default;

    // Returns at once; the work happens while the returned task runs. The caller may
    // cancel the task (the handler timeout); an implementation releases what the task
    // holds when it is cancelled. A returned Response is sent unchanged, so it must
    // already be normalised.
    virtual Task<ServiceResult> call(server::Request request) = 0;
    // The call bounded by `deadline`: TimedOut when it passes first, the call then
    // given up as a cancelled one. By default call() under runtime::with_deadline; a
    // service that can wait for its result with the deadline itself overrides it.
    virtual Task<Result<ServiceResult, runtime::TimedOut>> call_until(server::Request request,
                                                                      runtime::Deadline deadline);
    virtual RequestBodyMode request_body_mode() const = 0;
    virtual std::uint64_t max_request_body_bytes() const = 0;
};

// A shared handle to the server's one service instance; copies share it.
class ArcService final : public Service {
public:
    explicit ArcService(std::shared_ptr<Service> inner) noexcept : inner_(std::move(inner)) {}

    Task<ServiceResult> call(server::Request request) override {
        return inner_->call(std::move(request));
    }
    Task<Result<ServiceResult, runtime::TimedOut>> call_until(server::Request request,
                                                              runtime::Deadline deadline) override {
        return inner_->call_until(std::move(request), deadline);
    }
    RequestBodyMode request_body_mode() const override { return inner_->request_body_mode(); }
    std::uint64_t max_request_body_bytes() const override {
        return inner_->max_request_body_bytes();
    }

    const std::shared_ptr<Service>& inner() const noexcept { return inner_; }

private:
    std::shared_ptr<Service> inner_;
};

}  // namespace corvane::server

template <>
struct corvane::util::FormatAs<corvane::server::ServiceError> : corvane::util::FormatByMessage {};
