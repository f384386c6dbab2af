#include "net/endpoint.h"

#include "base/logger.h"

#include "base/text.h"

#include <QHostAddress>
#include <QString>
#include <QUrl>
#include <algorithm>
#include <cctype>
#include <curl/curl.h>
#include <memory>

namespace ozmi::net {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// The host as libcurl, which makes the HTTP requests, reads it from {url}; none when it cannot read one.
std::optional<std::string> http_host(std::string_view url) {
    const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* host = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return std::nullopt;
    const std::unique_ptr<char, TextDeleter> owned(host);
    return std::string(host);
}

// The host as Qt's WebSocket, which opens the recognition connection, reads it from {url}.
std::optional<std::string> websocket_host(std::string_view url) {
    const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return std::nullopt;
    return parsed.host().toStdString();
}

} // namespace

bool is_loopback_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (lower_ascii(host) == "localhost")
        return true;
    const QHostAddress address(QString::fromUtf8(host.data(), static_cast<qsizetype>(host.size())));
    return !address.isNull() && address.isLoopback();
}

std::optional<std::string> key_refusal(std::string_view setting, std::string_view url) {
    const auto separator = url.find("://");
    const std::string scheme = lower_ascii(url.substr(0, separator == std::string_view::npos ? 0 : separator));
    if (scheme != "http" && scheme != "ws")
        return std::nullopt;
    const std::optional<std::string> host = scheme == "http" ? http_host(url) : websocket_host(url);
    if (host && is_loopback_host(*host))
        return std::nullopt;
    return "The setting " + std::string(setting) + " is refused: a " + scheme +
           ":// address sends the key unencrypted, which is allowed only to this machine (localhost, 127.0.0.0/8, "
           "::1); use " + (scheme == "http" ? "https://" : "wss://");
}

std::string without_credentials(std::string_view url) {
    const auto separator = url.find("://");
    if (separator == std::string_view::npos)
        return std::string(url);
    const std::size_t authority = separator + 3;
    const std::size_t end = std::min(url.find_first_of("/?#\\", authority), url.size());
    const auto at = url.substr(authority, end - authority).rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

namespace {

struct KeyedEndpoint {
    const char* setting;
    std::string Settings::*url;
    std::string Settings::*key;
    // What refusing the address does; empty: the client itself refuses it when used.
    const char* effect;
};

const std::vector<KeyedEndpoint>& keyed_endpoints() {
    static const std::vector<KeyedEndpoint> endpoints = {
        // The speech key must stay, or start-up would report it missing: the speech client refuses the address
        // when listening starts, with the same text in the live log.
        {"speech_endpoint", &Settings::speech_endpoint, &Settings::speech_key, ""},
        {"tts_endpoint", &Settings::tts_endpoint, &Settings::speech_key, ""},
        {"openai_base_url", &Settings::openai_base_url, &Settings::api_key, "AI processing is off"},
        // Shared with the AI notes, so the key stays; the transcription client refuses the address when used.
        {"transcription_url", &Settings::transcription_url, &Settings::api_key, ""},
        {"mixpanel_url", &Settings::mixpanel_url, &Settings::mixpanel_token, "no events go to Mixpanel"},
        {"ga4_url", &Settings::ga4_url, &Settings::ga4_api_secret, "no events go to GA4"},
    };
    return endpoints;
}

} // namespace

void refuse_plain_endpoints(Settings& settings) {
    for (const KeyedEndpoint& endpoint : keyed_endpoints()) {
        if ((settings.*endpoint.key).empty())
            continue;
        const auto refusal = key_refusal(endpoint.setting, settings.*endpoint.url);
        if (!refusal)
            continue;
        std::string message = *refusal;
        if (*endpoint.effect != '\0') {
            (settings.*endpoint.key).clear();
            message += "; " + std::string(endpoint.effect);
        }
        get_logger().log(message, "ERROR");
    }
}

} // namespace ozmi::net
