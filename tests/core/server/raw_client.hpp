/*
 * Connects to a server, sends bytes exactly as given and takes the answers apart, so tests can
 * check what travels on the wire. Received bytes collect in one buffer, which read_until fills and
 * on which wait_closed and read_answer build. read_answer removes the answer it returns, so
 * answers sent back to back are read by calling it again. Once the peer has closed, read_until
 * returns true even if its condition does not hold, so a caller has to check the buffer or eof as
 * well.
 */
#pragma once
// A blocking loopback client over plain sockets, every read bounded by a timeout.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/connection_info.hpp"
#include "util/unique_fd.hpp"

namespace corvane::test {

struct HttpAnswer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names as received
    std::string body;

    // Names are compared byte for byte, and a repeated name gives its first value. The pointer
    // leads into headers, so it must not outlive the answer.
    const std::string* header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return &v;
        return nullptr;
    }
};

class RawClient {
public:
    explicit RawClient(const http::SocketAddr& addr) {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(addr.port());
        // The octets are already in network order and are copied as they stand; the port needs
        // htons.
        std::copy_n(addr.octets().begin(), 4, reinterpret_cast<std::uint8_t*>(&sa.sin_addr));
        connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }

    bool connected() const { return connected_; }
    int fd() const { return fd_.get(); }

    bool send(std::string_view data) {
        while (!data.empty()) {
            // The kernel may take fewer bytes than offered, hence the loop. Without MSG_NOSIGNAL,
            // writing to a closed connection would raise SIGPIPE and end the test process instead
            // of returning false.
            ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }
    void close() { fd_.reset(); }

    // Reads until `pred(buffer)` holds, the peer closes, or the timeout passes.
    // False on timeout.
    template <class Pred>
    bool read_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!pred(buffer_)) {
            if (eof_) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_.get(), POLLIN, 0};
            // A poll that ran out or was interrupted goes round again, where the deadline decides.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
            if (n <= 0) {
                eof_ = true;
                reset_ = n < 0;
                continue;
            }
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Whether the peer closed (a reset counts) within the timeout; what came before
    // stays in the buffer.
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // The condition never holds, so read_until can return true only through eof_.
        return read_until([](const std::string&) { return false; }, timeout) && eof_;
    }

    // One answer with a content-length body (or none); nullopt when none arrived in
    // time or the framing is not understood.
    std::optional<HttpAnswer> read_answer(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                          bool head_request = false) {
        if (!read_until([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; },
                        timeout))
            return std::nullopt;
        const auto head_end = buffer_.find("\r\n\r\n");
        // The peer may have closed before the head was complete, which read_until also reports as
        // true.
        if (head_end == std::string::npos) return std::nullopt;
        HttpAnswer a;
        std::string_view head(buffer_.data(), head_end);
        auto line_end = head.find("\r\n");
        std::string_view status_line = head.substr(0, line_end);
        if (status_line.size() < 12) return std::nullopt;
        // In "HTTP/1.1 200 OK" the first nine characters are the version and a space, so the code
        // is at 9 to 11 and a usable line has at least 12.
        a.status = std::stoi(std::string(status_line.substr(9, 3)));
        std::size_t length = 0;
        // head stops before the blank line, so the last header has no line end: line_end becomes
        // npos there, the header is still stored, and the loop ends.
        while (line_end != std::string_view::npos) {
            head.remove_prefix(line_end + 2);
            line_end = head.find("\r\n");
            auto line = head.substr(0, line_end);
            auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string value(line.substr(colon + 1));
            while (!value.empty() && value.front() == ' ') value.erase(value.begin());
            a.headers.emplace_back(std::string(line.substr(0, colon)), value);
            if (line.substr(0, colon) == "content-length") length = std::stoul(value);
        }
        const std::size_t body_start = head_end + 4;
        // These answers carry no body whatever their content-length says. A 1xx answer is returned
        // on its own, and the next call reads the final one.
        if (head_request || a.status / 100 == 1 || a.status == 204 || a.status == 304) length = 0;
        if (!read_until([&](const std::string& b) { return b.size() >= body_start + length; },
                        timeout) ||
            buffer_.size() < body_start + length)
            return std::nullopt;
        a.body = buffer_.substr(body_start, length);
        buffer_.erase(0, body_start + length);
        return a;
    }

    const std::string& buffer() const { return buffer_; }
    bool eof() const { return eof_; }

private:
    UniqueFd fd_;
    bool connected_ = false;
    bool eof_ = false;
    bool reset_ = false;
    std::string buffer_;
};

}  // namespace corvane::test
