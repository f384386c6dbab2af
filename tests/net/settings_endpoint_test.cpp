// Addresses that would carry a key in plain text to another machine are refused when the settings are read.

#include "base/settings.h"
#include "net/endpoint.h"

#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace ozmi {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct EndpointSetting {
    const char* setting;
    const char* variable;
    std::string Settings::*key;
    // Whether the key is dropped (the service is off); the speech key stays for the speech client to refuse.
    bool drops_key;
};

Settings load_from(const std::map<std::string, std::string>& environment) {
    Settings settings =
        load_settings(OsFamily::Linux, [&environment](const std::string& name) -> std::optional<std::string> {
            const auto found = environment.find(name);
            return found == environment.end() ? std::nullopt : std::optional(found->second);
        });
    net::refuse_plain_endpoints(settings);
    return settings;
}

void PrintTo(const EndpointSetting& value, std::ostream* out) {
    *out << value.setting;
}

class PlainEndpoint : public ::testing::TestWithParam<EndpointSetting> {
protected:
    void SetUp() override { log_file_ = test::log_into(temp_.path()); }

    Settings load(const std::string& url) const {
        const std::map<std::string, std::string> environment = {
            {"HOME", (temp_ / "home").string()},
            {"OZMI_SPEECH_KEY", "speech-k3y"},
            {"OZMI_API_KEY", "api-k3y"},
            {"MIXPANEL_TOKEN", "mixpanel-k3y"},
            {"GA4_MEASUREMENT_ID", "G-1"},
            {"GA4_API_SECRET", "ga4-k3y"},
            {GetParam().variable, url},
        };
        return load_from(environment);
    }

    std::string log() const { return test::read_file(log_file_); }

    test::TempDir temp_;
    std::filesystem::path log_file_;
};

TEST_P(PlainEndpoint, ToAnotherMachineIsRefusedNamingTheSetting) {
    const Settings settings = load("http://user:pa55word@192.0.2.7:8080/v1");
    const std::string text = log();
    EXPECT_THAT(text, HasSubstr(" - ERROR - The setting " + std::string(GetParam().setting) + " is refused"));
    EXPECT_EQ((settings.*GetParam().key).empty(), GetParam().drops_key);
    // Neither the key nor the address's user name and password reach the log.
    for (const char* secret : {"k3y", "pa55word", "user:"})
        EXPECT_THAT(text, Not(HasSubstr(secret)));
}

TEST_P(PlainEndpoint, ToThisMachineKeepsEverything) {
    for (const std::string url : {"http://127.0.0.1:8080/v1", "ws://localhost:1/x", "http://[::1]:9/v1"}) {
        const Settings settings = load(url);
        EXPECT_FALSE((settings.*GetParam().key).empty()) << url;
    }
    EXPECT_THAT(log(), Not(HasSubstr("ERROR")));
}

// The endpoints that carry a key. The speech and text-to-speech endpoints share the speech key, the chat and
// transcription services the API key.
INSTANTIATE_TEST_SUITE_P(
    Settings, PlainEndpoint,
    ::testing::Values(EndpointSetting{"speech_endpoint", "OZMI_SPEECH_ENDPOINT", &Settings::speech_key, false},
                      EndpointSetting{"tts_endpoint", "OZMI_TTS_ENDPOINT", &Settings::speech_key, false},
                      EndpointSetting{"openai_base_url", "OPENAI_BASE_URL", &Settings::api_key, true},
                      // The API key stays for the AI notes; the transcription client refuses the address itself.
                      EndpointSetting{"transcription_url", "OZMI_TRANSCRIPTION_URL", &Settings::api_key, false},
                      EndpointSetting{"mixpanel_url", "OZMI_MIXPANEL_URL", &Settings::mixpanel_token, true},
                      EndpointSetting{"ga4_url", "OZMI_GA4_URL", &Settings::ga4_api_secret, true}),
    [](const auto& param_info) { return std::string(param_info.param.setting); });

TEST(PlainEndpointWithoutKey, IsLeftAlone) {
    test::TempDir temp;
    const auto log_file = test::log_into(temp.path());
    const std::map<std::string, std::string> environment = {
        {"HOME", (temp / "home").string()},
        {"OZMI_SPEECH_KEY", "speech-k3y"},
        // No token: the address carries nothing. The geolocation service takes no key at all.
        {"OZMI_MIXPANEL_URL", "http://192.0.2.7/"},
        {"OZMI_GEO_URL", "http://192.0.2.8/"},
    };
    const Settings settings = load_from(environment);
    EXPECT_EQ(settings.geo_url, "http://192.0.2.8/");
    EXPECT_EQ(settings.mixpanel_url, "http://192.0.2.7/");
    EXPECT_THAT(test::read_file(log_file), Not(HasSubstr("ERROR")));
}

} // namespace
} // namespace ozmi
