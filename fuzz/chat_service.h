/*
 * Runs an HTTP server on its own thread and answers any POST with the stored Answer. The
 * constructor binds a free port before starting the thread, so base_url is valid at once. A target
 * calls answer_with before its client sends a request; the mutex keeps the server thread from
 * reading a half-replaced answer.
 */
#pragma once

// A chat-completions service on 127.0.0.1 that answers every request with whatever the current input says, for the
// targets that read the language model's replies through the real client.

#include <httplib.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace ozmi::fuzz {

class ChatService {
public:
    struct Answer {
        int status = 200;
        std::multimap<std::string, std::string> headers;
        std::string body;
    };

    ChatService() {
        server_.Post(R"(/.*)", [this](const httplib::Request&, httplib::Response& out) {
            std::lock_guard lock(mutex_);
            out.status = answer_.status;
            for (const auto& [name, value] : answer_.headers)
                out.set_header(name, value);
            out.set_content(answer_.body, "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~ChatService() {
        // Stopping a server that is not yet listening may have no effect; the thread would then go
        // on to listen and join would never return.
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server_.stop();
        thread_.join();
    }
    ChatService(const ChatService&) = delete;
    ChatService& operator=(const ChatService&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

    void answer_with(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    Answer answer_;
};

} // namespace ozmi::fuzz
