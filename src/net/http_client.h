#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A small synchronous HTTP client for background threads. Requests honour the proxy variables of the
// environment. Nothing here logs: headers carry keys, and some services put secrets in the query.
namespace ozmi::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A reply is read into memory whole: a server that sends without end must not take all of it.
inline constexpr std::size_t DEFAULT_MAX_REPLY_BYTES = 1024 * 1024;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
    std::chrono::milliseconds connect_timeout{10000};
    // The whole exchange, connection included.
    std::chrono::milliseconds total_timeout{30000};
    bool follow_redirects = false;
    // The largest reply body accepted; a larger one fails the request with HttpError, whether its size was
    // announced or only learnt as it arrived. Headers are held to the same bound.
    std::size_t max_reply_bytes = DEFAULT_MAX_REPLY_BYTES;
    // When given, setting it aborts the request in flight (an owner shutting down).
    const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
    long status = 0;
    // In the order received; names as the server wrote them.
    HttpHeaders headers;
    std::string body;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// The request could not be completed: no connection, a time-out, a broken transfer. The text names the kind of
// failure and never holds the URL or a header.
class HttpError : public std::runtime_error {
public:
    HttpError(const std::string& message, bool timed_out) : std::runtime_error(message), timed_out_(timed_out) {}
    bool timed_out() const { return timed_out_; }

private:
    bool timed_out_;
};

// Performs {request} and returns whatever status the server answered with; throws HttpError when no answer
// came. Safe to call from several threads at once.
HttpResponse perform(const HttpRequest& request);

} // namespace ozmi::net
