#include "fakes/fake_http_server.h"
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <thread>

namespace ozmi::net {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;

TEST(HttpClient, SendsMethodHeadersAndBodyAndReturnsWhateverTheServerAnswered) {
    FakeHttpServer server;
    server.respond_with([](const FakeHttpServer::Request&) {
        FakeHttpServer::Response response(418, "text/plain", "short and stout");
        response.headers["X-Trace"] = "abc";
        return response;
    });
    HttpRequest request;
    request.method = "PUT";
    request.url = server.base_url() + "/v1/things?id=7";
    request.headers = {{"Authorization", "Bearer t0k"}, {"Content-Type", "application/json"}};
    request.body = R"({"a":1})";
    const HttpResponse response = perform(request);

    EXPECT_EQ(response.status, 418); // an error status is an answer, not a failure
    EXPECT_EQ(response.body, "short and stout");
    EXPECT_EQ(response.header("x-trace"), "abc");
    EXPECT_EQ(response.header("missing"), std::nullopt);
    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.path, "/v1/things");
    ASSERT_EQ(seen.query.count("id"), 1u);
    EXPECT_EQ(seen.query.at("id"), "7");
    EXPECT_EQ(seen.headers.at("authorization"), "Bearer t0k");
    EXPECT_EQ(seen.headers.count("expect"), 0u);
    EXPECT_EQ(seen.body, R"({"a":1})");
}

TEST(HttpClient, PostWithAnEmptyBodySendsContentLengthZero) {
    FakeHttpServer server;
    server.respond_with(
        [](const FakeHttpServer::Request&) { return FakeHttpServer::Response(200, "text/plain", "ok"); });
    HttpRequest request;
    request.method = "POST";
    request.url = server.base_url() + "/sts/v1.0/issueToken";
    EXPECT_EQ(perform(request).body, "ok");
    EXPECT_EQ(server.requests().at(0).headers.at("content-length"), "0");
}

struct FailureCase {
    const char* name;
    std::string url_suffix; // after the base; the server answers slowly
    bool use_server;
    bool timed_out;
};

TEST(HttpClient, FailuresThrowWithoutTheQueryAndTellTimeOutsApart) {
    FakeHttpServer server;
    server.respond_with(
        [](const FakeHttpServer::Request&) { return FakeHttpServer::Response(200, "text/plain", "", 2000ms); });
    const std::vector<std::pair<std::string, bool>> cases = {
        {server.base_url() + "/slow?api_secret=S3CR3T", true},
        {"http://127.0.0.1:9/closed?api_secret=S3CR3T", false},
        {"http://[::1/broken?api_secret=S3CR3T", false},
    };
    for (const auto& [url, timed_out] : cases) {
        HttpRequest request;
        request.url = url;
        request.total_timeout = 300ms;
        try {
            perform(request);
            ADD_FAILURE() << url << " did not fail";
        } catch (const HttpError& error) {
            EXPECT_EQ(error.timed_out(), timed_out) << url << ": " << error.what();
            EXPECT_EQ(std::string(error.what()).find("S3CR3T"), std::string::npos) << error.what();
        }
    }
}

struct ReplySize {
    const char* name;
    std::size_t body_bytes;
    bool chunked;
    std::size_t limit;
    const char* refusal; // empty: the whole body arrives
};

void PrintTo(const ReplySize& value, std::ostream* out) {
    *out << value.name;
}

class ReplyBound : public ::testing::TestWithParam<ReplySize> {};

TEST_P(ReplyBound, ALargerReplyIsAnErrorNeverAnExhaustedMemory) {
    constexpr std::size_t MIB = 1024 * 1024;
    const std::size_t limit = GetParam().limit == 0 ? MIB : GetParam().limit;
    const std::string body(GetParam().body_bytes, 'x');
    FakeHttpServer server;
    server.respond_with([&](const FakeHttpServer::Request&) {
        FakeHttpServer::Response response(200, "application/json", body);
        response.chunked = GetParam().chunked;
        return response;
    });
    HttpRequest request;
    request.url = server.base_url() + "/reply";
    if (GetParam().limit != 0)
        request.max_reply_bytes = GetParam().limit;
    if (std::string(GetParam().refusal).empty()) {
        const HttpResponse response = perform(request);
        EXPECT_EQ(response.body.size(), body.size());
        return;
    }
    try {
        const HttpResponse response = perform(request);
        ADD_FAILURE() << "a reply of " << response.body.size() << " bytes passed a bound of " << limit;
    } catch (const HttpError& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().refusal);
        EXPECT_FALSE(error.timed_out());
    }
}

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * 1024;

// A limit of 0 stands for the default.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ReplyBound,
    ::testing::Values(ReplySize{"OneKiB", KIB, false, 0, ""}, ReplySize{"OneKiBChunked", KIB, true, 0, ""},
                      ReplySize{"ExactlyTheDefault", MIB, true, 0, ""},
                      ReplySize{"OneByteOverTheDefault", MIB + 1, true, 0, "HTTP reply larger than 1 MiB; not read"},
                      ReplySize{"FiftyMiBAnnounced", 50 * MIB, false, 0, "HTTP reply larger than 1 MiB; not read"},
                      ReplySize{"FiftyMiBChunked", 50 * MIB, true, 0, "HTTP reply larger than 1 MiB; not read"},
                      ReplySize{"TwoMiBUnderAChatBound", 2 * MIB, true, 16 * MIB, ""},
                      ReplySize{"FiftyMiBOverAChatBound", 50 * MIB, false, 16 * MIB,
                                "HTTP reply larger than 16 MiB; not read"},
                      ReplySize{"FiftyMiBChunkedOverAChatBound", 50 * MIB, true, 16 * MIB,
                                "HTTP reply larger than 16 MiB; not read"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(HttpClient, SettingTheCancelFlagAbortsARequestInFlight) {
    FakeHttpServer server;
    server.respond_with(
        [](const FakeHttpServer::Request&) { return FakeHttpServer::Response(200, "text/plain", "", 3000ms); });
    std::atomic<bool> cancel{false};
    HttpRequest request;
    request.url = server.base_url();
    request.cancel = &cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        cancel = true;
    });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_THROW(perform(request), HttpError);
    // Not a speed target: without the flag the call would have lasted the server's full delay.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);
    canceller.join();
}

} // namespace
} // namespace ozmi::net
