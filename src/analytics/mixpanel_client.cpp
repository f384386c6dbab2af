#include "analytics/mixpanel_client.h"

#include "analytics/properties_json.h"
#include "analytics/url_text.h"
#include "analytics/uuid.h"
#include "net/http_client.h"

#include <nlohmann/json.hpp>

namespace ozmi {

namespace {

// An error text from the service is worth showing, but a service (or a proxy) may echo what it was sent.
std::string without_token(std::string text, const std::string& token) {
    constexpr std::size_t MAX_LENGTH = 200;
    if (text.size() > MAX_LENGTH)
        text.resize(MAX_LENGTH);
    for (auto at = text.find(token); !token.empty() && at != std::string::npos; at = text.find(token, at))
        text.replace(at, token.size(), "***");
    return text;
}

bool starts_with_web_scheme(std::string_view url) {
    return url.starts_with("http://") || url.starts_with("https://");
}

} // namespace

MixpanelClient::MixpanelClient(std::string token, std::string base_url, const Clock& clock)
    : token_(std::move(token)), clock_(&clock) {
    if (token_.empty())
        throw std::invalid_argument("the Mixpanel token is empty");
    if (!starts_with_web_scheme(base_url))
        throw std::invalid_argument("the Mixpanel address does not start with http:// or https://");
    // ip=0: the events carry their own location, so Mixpanel must not derive one from our address; verbose=1: a
    // plain "1" would only say that the body parsed, not that the event was taken.
    track_url_ = join_url(base_url, "track") + "?ip=0&verbose=1";
}

void MixpanelClient::track(const std::string& distinct_id, const std::string& event_name,
                           const EventProperties& properties) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch()).count();
    nlohmann::ordered_json all_properties = {
        {"token", token_},
        {"distinct_id", distinct_id},
        {"time", millis},
        // Mixpanel drops a second event with the same insert id, so a request that did arrive but whose answer
        // was lost is never counted twice should anything ever send it again.
        {"$insert_id", new_uuid4()},
    };
    const nlohmann::ordered_json own = properties_to_json(properties);
    for (const auto& [key, value] : own.items())
        all_properties[key] = value;
    const nlohmann::ordered_json events = nlohmann::ordered_json::array(
        {nlohmann::ordered_json{{"event", event_name}, {"properties", std::move(all_properties)}}});

    net::HttpRequest request;
    request.method = "POST";
    request.url = track_url_;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = "data=" + percent_encode(events.dump());
    request.connect_timeout = TIMEOUT;
    // The process waits for its senders at exit, so an unanswered request must not hold it longer than this.
    request.total_timeout = TIMEOUT;
    const net::HttpResponse response = net::perform(request);

    if (response.status < 200 || response.status > 299)
        throw MixpanelError("Mixpanel answered HTTP " + std::to_string(response.status));
    const auto reply = nlohmann::json::parse(response.body, nullptr, false);
    if (reply.is_number_integer() && reply.get<long long>() == 1)
        return;
    if (reply.is_object() && reply.contains("status") && reply["status"] == 1)
        return;
    std::string reason = "unreadable answer";
    if (reply.is_object() && reply.contains("error") && reply["error"].is_string())
        reason = reply["error"].get<std::string>();
    throw MixpanelError("Mixpanel did not accept the event: " + without_token(reason, token_));
}

} // namespace ozmi
