#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace ozmi::test {

// A web service on 127.0.0.1 (a port the system picks) that records every request and answers with whatever the
// test's responder returns. Answers 404 until a responder is set.
class FakeHttpServer {
public:
    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> query;
        // Names in lower case.
        std::map<std::string, std::string> headers;
        std::string body;
    };

    struct Response {
        Response() = default;
        Response(int status_code, std::string type, std::string text,
                 std::chrono::milliseconds wait = std::chrono::milliseconds(0))
            : status(status_code), content_type(std::move(type)), body(std::move(text)), delay(wait) {}

        int status = 200;
        std::string content_type = "application/json";
        std::string body;
        std::map<std::string, std::string> headers;
        // Sent in chunks, without a Content-Length, so that the client learns the size only as the body arrives.
        bool chunked = false;
        // Waited before answering, for time-out tests.
        std::chrono::milliseconds delay{0};
    };

    using Responder = std::function<Response(const Request& request)>;

    FakeHttpServer();
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // http://127.0.0.1:PORT
    std::string base_url() const;
    void respond_with(Responder responder);
    std::vector<Request> requests() const;

private:
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    Responder responder_;
    std::vector<Request> requests_;
};

} // namespace ozmi::test
