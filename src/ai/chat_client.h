#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ozmi {

// A request to the chat service that did not give a reply. The text names the kind of failure, the HTTP status and
// the service's own error message when there was one; it never holds the API key.
class ChatError : public std::runtime_error {
public:
    explicit ChatError(const std::string& message, long status = 0) : std::runtime_error(message), status_(status) {}
    // The HTTP status of the last answer, or 0 when no answer came.
    long status() const { return status_; }

private:
    long status_;
};

struct ChatMessage {
    std::string role;
    std::string content;
};

// The text content of a reply's first choice, or no value when that choice carries none, and why the service
// stopped writing it: "stop", "length" when it reached the token limit, or "" when the reply does not say.
struct ChatReply {
    std::optional<std::string> text;
    std::string finish_reason;
};

// How long the client waits and how hard it tries. A dead connection shows in the connect time-out; the total
// time-out leaves room for a long answer, and the owner can end a request at any moment with cancel(). Tests
// shorten them.
struct ChatTuning {
    std::chrono::milliseconds connect_timeout{10000};
    // The longest answer the processor asks for takes minutes on a slow service; the official clients wait ten.
    std::chrono::milliseconds total_timeout{600000};
    int max_retries = 2;
    // The first back-off when the service gives no hint; each further one doubles, up to eight times this.
    std::chrono::milliseconds initial_backoff{500};
    // A retry-after hint above this is not waited for: the request fails at once with the service's message.
    std::chrono::milliseconds max_retry_after{60000};
};

// A client of an OpenAI-compatible chat-completions service at {base_url}.
class ChatClient {
public:
    // Throws std::invalid_argument when the key is empty or cannot travel in a header, or when the base URL is not
    // an http or https address. The message never holds the key.
    ChatClient(std::string api_key, std::string base_url, ChatTuning tuning = {});

    ChatClient(const ChatClient&) = delete;
    ChatClient& operator=(const ChatClient&) = delete;

    // Sends one chat-completions request and returns the text content of the reply's first choice, or no value
    // when that choice carries no text. Retries connection failures, time-outs, 429 and 5xx answers; throws
    // ChatError when no reply came.
    std::optional<std::string> complete(const std::string& model, const std::vector<ChatMessage>& messages,
                                        double temperature, int max_tokens);
    // The same with the finish reason.
    ChatReply complete_reply(const std::string& model, const std::vector<ChatMessage>& messages, double temperature,
                             int max_tokens);

    // Aborts a request in flight and every later one, back-off waits included, until resume(). For an owner
    // shutting down.
    void cancel();
    void resume();

    // The body complete() sends, for the same arguments.
    static std::string request_body(const std::string& model, const std::vector<ChatMessage>& messages,
                                    double temperature, int max_tokens);

private:
    // Waits {delay} unless cancel() comes first; false when cancelled.
    bool wait_before_retry(std::chrono::milliseconds delay);
    std::string redact(std::string text) const;

    std::string api_key_;
    std::string url_;
    ChatTuning tuning_;
    std::atomic<bool> cancelled_{false};
    std::mutex wait_mutex_;
    std::condition_variable wait_wake_;
};

} // namespace ozmi
