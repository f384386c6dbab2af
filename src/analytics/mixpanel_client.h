#pragma once

#include "analytics/event_properties.h"
#include "base/clock.h"

#include <chrono>
#include <stdexcept>
#include <string>

namespace ozmi {

// The service took the request but did not accept the event. The text never holds the token.
class MixpanelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Sends events to Mixpanel's event-tracking endpoint ("/track") under one project token. The token travels only
// inside the event's properties, never in the address or a header.
class MixpanelClient {
public:
    static constexpr std::chrono::milliseconds TIMEOUT{5000};

    // Throws std::invalid_argument when {base_url} is not an http or https address or the token is empty.
    MixpanelClient(std::string token, std::string base_url, const Clock& clock = Clock::system());

    // Delivers one event, attempted once. The properties go after "token", "distinct_id", "time" (milliseconds)
    // and "$insert_id" and may replace them. Throws net::HttpError when no answer came and MixpanelError when the
    // answer was not an acceptance.
    void track(const std::string& distinct_id, const std::string& event_name, const EventProperties& properties);

private:
    std::string token_;
    std::string track_url_;
    const Clock* clock_;
};

} // namespace ozmi
