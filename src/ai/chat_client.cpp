#include "ai/chat_client.h"

#include "net/endpoint.h"
#include "net/http_client.h"
#include "base/text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <random>

namespace ozmi {

namespace {

using std::chrono::milliseconds;

// Accepts a finite number of zero or more that fills the whole trimmed text. Anything else gives
// nullopt, so a date in retry-after falls through to the date parser.
std::optional<double> parse_number(const std::string& text) {
    const std::string_view value = trim_ascii(text);
    if (value.empty())
        return std::nullopt;
    // strtod needs a terminated string, which a view into the middle of the header does not give.
    const std::string copy(value);
    char* end = nullptr;
    const double number = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || !std::isfinite(number) || number < 0)
        return std::nullopt;
    return number;
}

// A hint is read as at most a day: far more than any wait the client accepts, so a longer one is refused just the
// same, and the number stays inside the range a cast to an integer is defined for.
milliseconds hint_milliseconds(double ms) {
    constexpr double LONGEST_HINT_MS = 24.0 * 3600 * 1000;
    // Rounding up keeps the wait from ending before the hinted time: 0.2 ms becomes 1 ms. The cap
    // is applied before the cast.
    return milliseconds(static_cast<long long>(std::ceil(std::min(ms, LONGEST_HINT_MS))));
}

// The service's own hint: retry-after-ms when given (it is the finer one), else retry-after as seconds
// or as an HTTP date.
std::optional<milliseconds> retry_hint(const net::HttpResponse& response) {
    if (const auto text = response.header("retry-after-ms")) {
        if (const auto ms = parse_number(*text))
            return hint_milliseconds(*ms);
    }
    if (const auto text = response.header("retry-after")) {
        if (const auto seconds = parse_number(*text))
            return hint_milliseconds(*seconds * 1000);
        const std::time_t when = curl_getdate(text->c_str(), nullptr);
        if (when != static_cast<std::time_t>(-1)) {
            // A date already past means no wait, not a negative one.
            const auto wait = std::max<std::time_t>(0, when - std::time(nullptr));
            return milliseconds(static_cast<long long>(wait) * 1000);
        }
    }
    return std::nullopt;
}

struct ServiceError {
    std::string message;
    std::string code;
};

// OpenAI-compatible servers disagree on the shape of an error; take the first readable message.
ServiceError read_service_error(const std::string& body) {
    // Looks in order at error.message, error as a plain string, top-level message, then detail.
    // The code is filled only from a string inside an error object; a numeric code leaves it
    // empty.
    ServiceError error;
    // With exceptions off, a body that is not JSON parses to a discarded value. That is no object,
    // so the raw text below is used.
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_object()) {
        const auto text_at = [](const nlohmann::json& object, const char* key) -> std::string {
            const auto found = object.find(key);
            return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
        };
        if (const auto inner = parsed.find("error"); inner != parsed.end()) {
            if (inner->is_object()) {
                error.message = text_at(*inner, "message");
                error.code = text_at(*inner, "code");
            } else if (inner->is_string()) {
                error.message = inner->get<std::string>();
            }
        }
        if (error.message.empty())
            error.message = text_at(parsed, "message");
        if (error.message.empty())
            error.message = text_at(parsed, "detail");
    }
    if (error.message.empty()) {
        const std::string_view raw = trim_ascii(body);
        // Caps an unstructured body, such as an HTML page from a proxy, at 200 bytes of the
        // message.
        error.message = std::string(raw.substr(0, 200));
    }
    return error;
}

ChatReply read_first_choice(const std::string& body, long status) {
    const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
    if (!reply.is_object())
        throw ChatError("chat service sent a reply that is not a JSON object", status);
    const auto choices = reply.find("choices");
    if (choices == reply.end() || !choices->is_array() || choices->empty())
        throw ChatError("chat service sent a reply without choices", status);
    const nlohmann::json& first = choices->front();
    ChatReply read;
    if (!first.is_object())
        return read;
    if (const auto reason = first.find("finish_reason"); reason != first.end() && reason->is_string())
        read.finish_reason = reason->get<std::string>();
    const auto message = first.find("message");
    if (message == first.end() || !message->is_object())
        return read;
    const auto content = message->find("content");
    if (content != message->end() && content->is_string())
        read.text = content->get<std::string>();
    return read;
}

// Doubles the wait with each retry up to eight times the initial one, then applies the jitter.
// With an initial backoff of 500 ms, retries_done of 0, 1, 2 and 3 give at most 500, 1000, 2000
// and 4000 ms, and later ones stay at 4000, each shortened to no less than three quarters.
milliseconds backoff(const ChatTuning& tuning, int retries_done) {
    thread_local std::mt19937 random{std::random_device{}()};
    // Computed as a double, so a high retry count cannot overflow an integer before the cap
    // applies.
    const double base = static_cast<double>(tuning.initial_backoff.count()) * std::pow(2.0, retries_done);
    const double capped = std::min(base, static_cast<double>(tuning.initial_backoff.count()) * 8.0);
    // Up to a quarter shorter, so that clients that failed together do not all come back together.
    const double jitter = 1.0 - 0.25 * std::uniform_real_distribution<double>(0.0, 1.0)(random);
    return milliseconds(static_cast<long long>(capped * jitter));
}

} // namespace

// Throws invalid_argument on a bad key or address, so a constructed client always has a key that
// fits in a header. The key is stored first because redact, used in the address error, reads it.
ChatClient::ChatClient(std::string api_key, std::string base_url, ChatTuning tuning)
    : api_key_(std::move(api_key)), tuning_(tuning) {
    if (api_key_.empty())
        throw std::invalid_argument("the API key is empty");
    if (std::any_of(api_key_.begin(), api_key_.end(), [](char c) {
            return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) == 0x7F;
        }))
        throw std::invalid_argument("the API key holds blanks or control characters, which cannot be sent");
    if (!starts_with_ignoring_case(base_url, "http://") && !starts_with_ignoring_case(base_url, "https://"))
        throw std::invalid_argument("the chat service address '" + redact(net::without_credentials(base_url)) +
                                    "' is not an http or https address");
    // The base already carries its version prefix ("/v1"); the route is appended to it.
    while (base_url.ends_with('/'))
        base_url.pop_back();
    // A base ending in "/v1" or "/v1//" gives the same "/v1/chat/completions".
    url_ = base_url + "/chat/completions";
}

std::string ChatClient::request_body(const std::string& model, const std::vector<ChatMessage>& messages,
                                     double temperature, int max_tokens) {
    nlohmann::ordered_json body;
    body["model"] = model;
    body["messages"] = nlohmann::ordered_json::array();
    for (const ChatMessage& message : messages)
        body["messages"].push_back({{"role", message.role}, {"content", message.content}});
    body["temperature"] = temperature;
    body["max_tokens"] = max_tokens;
    // The replace handler turns invalid UTF-8 in a message into the replacement character; the
    // default handler would throw and lose the whole request.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::string> ChatClient::complete(const std::string& model, const std::vector<ChatMessage>& messages,
                                                double temperature, int max_tokens) {
    return complete_reply(model, messages, temperature, max_tokens).text;
}

ChatReply ChatClient::complete_reply(const std::string& model, const std::vector<ChatMessage>& messages,
                                     double temperature, int max_tokens) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = url_;
    request.headers = {
        {"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = request_body(model, messages, temperature, max_tokens);
    request.connect_timeout = tuning_.connect_timeout;
    request.total_timeout = tuning_.total_timeout;
    request.cancel = &cancelled_;
    // A reply of a whole group of utterances runs far longer than the other services' answers.
    request.max_reply_bytes = 16 * 1024 * 1024;

    for (int retries_done = 0;; ++retries_done) {
        if (cancelled_)
            throw ChatError("chat request canceled");
        std::string failure;
        long status = 0;
        bool retryable = true;
        std::optional<milliseconds> hint;
        try {
            const net::HttpResponse response = net::perform(request);
            status = response.status;
            if (status >= 200 && status < 300)
                return read_first_choice(response.body, status);
            const ServiceError error = read_service_error(response.body);
            failure = "chat service answered HTTP " + std::to_string(status);
            if (!error.code.empty())
                failure += " (" + error.code + ")";
            failure += ": " + error.message;
            // A spent quota stays spent however often we ask.
            retryable = (status == 429 && error.code != "insufficient_quota") || status >= 500;
            hint = retry_hint(response);
            if (retryable && hint && *hint > tuning_.max_retry_after) {
                retryable = false;
                failure += " (the service asked to wait " + std::to_string(hint->count() / 1000) + " s)";
            }
        } catch (const net::HttpError& error) {
            if (cancelled_)
                throw ChatError("chat request canceled");
            failure = std::string(error.timed_out() ? "chat service did not answer in time: "
                                                    : "chat service could not be reached: ") +
                      error.what();
        }
        if (!retryable || retries_done >= tuning_.max_retries) {
            if (retries_done > 0)
                failure += " (after " + std::to_string(retries_done + 1) + " attempts)";
            throw ChatError(redact(failure), status);
        }
        if (!wait_before_retry(hint.value_or(backoff(tuning_, retries_done))))
            throw ChatError("chat request canceled");
    }
}

void ChatClient::cancel() {
    {
        // Setting the flag under the lock keeps it from landing between a waiter's check and its
        // sleep, where the notification would be lost.
        std::lock_guard lock(wait_mutex_);
        cancelled_ = true;
    }
    wait_wake_.notify_all();
}

// Until this runs, every call to complete after a cancel throws before sending anything.
void ChatClient::resume() {
    std::lock_guard lock(wait_mutex_);
    cancelled_ = false;
}

// Returns true when the delay ran out and false when cancelled. A flag that is already set ends
// the wait at once, and the predicate keeps spurious wake-ups from cutting it short.
bool ChatClient::wait_before_retry(milliseconds delay) {
    std::unique_lock lock(wait_mutex_);
    return !wait_wake_.wait_for(lock, delay, [this] { return cancelled_.load(); });
}

// Replaces each occurrence of the key. An empty key is turned away first, because it would match
// at every position and the loop would not end.
std::string ChatClient::redact(std::string text) const {
    // Some services and proxies echo what they were sent; the key must not ride along into our messages.
    if (api_key_.empty())
        return text;
    for (auto at = text.find(api_key_); at != std::string::npos; at = text.find(api_key_, at))
        text.replace(at, api_key_.size(), "[redacted]");
    return text;
}

} // namespace ozmi
