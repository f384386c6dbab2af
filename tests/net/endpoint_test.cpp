#include "net/endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ozmi::net {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct EndpointCase {
    const char* name;
    const char* url;
    bool refused;
};

void PrintTo(const EndpointCase& value, std::ostream* out) {
    *out << value.url;
}

class KeyedEndpoint : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(KeyedEndpoint, PlainTextGoesOnlyToThisMachine) {
    const auto refusal = key_refusal("openai_base_url", GetParam().url);
    EXPECT_EQ(refusal.has_value(), GetParam().refused) << refusal.value_or("allowed");
    if (refusal) {
        EXPECT_THAT(*refusal, HasSubstr("The setting openai_base_url is refused"));
        // The address is left out: it may carry a user name and password.
        EXPECT_THAT(*refusal, Not(HasSubstr("example")));
        EXPECT_THAT(*refusal, Not(HasSubstr("s3cret")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, KeyedEndpoint,
    ::testing::Values(
        EndpointCase{"Https", "https://api.example.com/v1", false},
        EndpointCase{"Wss", "wss://eastus.stt.example.com/speech", false},
        EndpointCase{"Http", "http://api.example.com/v1", true}, EndpointCase{"Ws", "ws://speech.example.com/x", true},
        EndpointCase{"SchemeInCapitals", "HTTP://API.EXAMPLE.COM/v1", true},
        EndpointCase{"PrivateAddress", "http://10.0.0.1:8080/v1", true},
        EndpointCase{"JustOutsideLoopback", "http://128.0.0.1/", true},
        EndpointCase{"AnyAddress", "http://0.0.0.0:80/", true},
        EndpointCase{"OtherIpv6", "ws://[::2]:80/", true},
        EndpointCase{"LoopbackAsAHostPrefix", "http://127.0.0.1.example.com/v1", true},
        EndpointCase{"LocalhostAsAHostPrefix", "ws://localhost.example.com/x", true},
        EndpointCase{"LoopbackAsAUserName", "http://127.0.0.1@example.com/v1", true},
        EndpointCase{"LoopbackAsAUserNameOverWs", "ws://localhost:1@example.com/x", true},
        EndpointCase{"NoHost", "http:///v1", true},
        EndpointCase{"Loopback", "http://127.0.0.1:8080/v1", false},
        EndpointCase{"LoopbackNetwork", "ws://127.8.9.10:1/x", false},
        EndpointCase{"Localhost", "http://localhost:9/v1", false},
        EndpointCase{"LocalhostInCapitals", "ws://LOCALHOST/x", false},
        EndpointCase{"Ipv6Loopback", "http://[::1]:8080/v1", false},
        EndpointCase{"Ipv6LoopbackOverWs", "ws://[::1]:8080/x", false},
        EndpointCase{"CredentialsToLoopback", "http://user:s3cret@127.0.0.1:9/v1", false},
        EndpointCase{"CredentialsElsewhere", "http://user:s3cret@api.example.com/v1", true},
        // Not an address the clients take at all: they refuse it themselves.
        EndpointCase{"OtherScheme", "ftp://files.example.com/", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(EndpointForTheLog, LosesItsUserNameAndPasswordOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://user:s3cret@api.example.com:8443/v1?x=1", "https://api.example.com:8443/v1?x=1"},
        {"ws://token@127.0.0.1:9/speech", "ws://127.0.0.1:9/speech"},
        {"http://a@b:c@host/p", "http://host/p"},
        {"wss://host/path@not-a-user", "wss://host/path@not-a-user"},
        {"https://host?mail=a@b", "https://host?mail=a@b"},
        {"https://host", "https://host"},
        {"not an address @ all", "not an address @ all"},
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(without_credentials(url), expected) << url;
}

} // namespace
} // namespace ozmi::net
