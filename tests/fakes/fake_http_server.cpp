#include "fakes/fake_http_server.h"

#include <algorithm>
#include <cctype>
#include <httplib.h>

namespace ozmi::test {

FakeHttpServer::FakeHttpServer() : server_(std::make_unique<httplib::Server>()) {
    const auto handle = [this](const httplib::Request& in, httplib::Response& out) {
        Request request;
        request.method = in.method;
        request.path = in.path;
        for (const auto& [name, value] : in.params)
            request.query[name] = value;
        // Header names are lower-cased so that tests can look them up whatever the client's
        // spelling. Of a repeated header only the last value stays.
        for (const auto& [name, value] : in.headers) {
            std::string key = name;
            std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
            request.headers[key] = value;
        }
        request.body = in.body;
        Responder responder;
        {
            // The responder is copied and called outside the lock, so it may call requests() or
            // respond_with(), and a slow one does not hold up other requests.
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            responder = responder_;
        }
        Response response;
        if (responder) {
            response = responder(request);
        } else {
            response.status = 404;
            response.body = "no responder";
        }
        if (response.delay.count() > 0)
            std::this_thread::sleep_for(response.delay);
        out.status = response.status;
        for (const auto& [name, value] : response.headers)
            out.set_header(name, value);
        if (response.chunked) {
            auto body = std::make_shared<std::string>(std::move(response.body));
            // The shared pointer keeps the body alive after the handler returns, when the pieces
            // are sent. A body of 150000 bytes goes out as 65536, 65536 and 18928 bytes, and the
            // third call ends the stream.
            out.set_chunked_content_provider(response.content_type, [body](std::size_t offset, httplib::DataSink& sink) {
                constexpr std::size_t piece = 64 * 1024;
                if (offset < body->size() && !sink.write(body->data() + offset, std::min(piece, body->size() - offset)))
                    return false;
                if (offset + piece >= body->size())
                    sink.done();
                return true;
            });
        } else {
            out.set_content(response.body, response.content_type);
        }
    };
    const std::string any = R"(/.*)";
    server_->Get(any, handle);
    server_->Post(any, handle);
    server_->Put(any, handle);
    server_->Patch(any, handle);
    server_->Delete(any, handle);
    port_ = server_->bind_to_any_port("127.0.0.1");
    // The socket listens from bind on, so a request made before the loop below starts waits in the backlog.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

FakeHttpServer::~FakeHttpServer() {
    // stop() before the loop has started would be missed; wait for it.
    while (!server_->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->stop();
    thread_.join();
}

std::string FakeHttpServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeHttpServer::respond_with(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<FakeHttpServer::Request> FakeHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

} // namespace ozmi::test
