#include "ai/chat_client.h"
#include "ai_test_support.h"

#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace ozmi::test {
namespace {

using namespace std::chrono_literals;
using Response = FakeHttpServer::Response;

ChatTuning quick_tuning() {
    ChatTuning tuning;
    tuning.connect_timeout = 2000ms;
    tuning.total_timeout = 5000ms;
    tuning.initial_backoff = 5ms;
    return tuning;
}

std::optional<std::string> ask(ChatClient& client) {
    return client.complete("gpt-4o", {{"system", "S"}, {"user", "U"}}, 0.5, 6000);
}

TEST(ChatClient, SendsExactlyTheRequestTheServiceExpects) {
    FakeHttpServer server;
    server.respond_with([](const auto&) { return chat_reply("[]"); });
    // A trailing slash on the base must not double up in the path.
    ChatClient client(TEST_API_KEY, server.base_url() + "/v1/", quick_tuning());

    EXPECT_EQ(client.complete("gpt-4o", {{"system", "Be brief."}, {"user", "Caf\xC3\xA9"}}, 0.5, 6000), "[]");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_TRUE(requests[0].query.empty());
    EXPECT_EQ(requests[0].headers.at("authorization"), std::string("Bearer ") + TEST_API_KEY);
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(requests[0].body,
              "{\"model\":\"gpt-4o\",\"messages\":[{\"role\":\"system\",\"content\":\"Be brief.\"},"
              "{\"role\":\"user\",\"content\":\"Caf\xC3\xA9\"}],\"temperature\":0.5,\"max_tokens\":6000}");
}

// Why the service stopped writing decides whether the text is a whole answer; a reply that does not say reads "".
TEST(ChatClient, GivesTheFinishReasonWithTheText) {
    const auto without_reason = [] {
        nlohmann::json body = {{"choices", {{{"message", {{"role", "assistant"}, {"content", "[]"}}}}}}};
        return Response(200, "application/json", body.dump());
    };
    const struct {
        const char* name;
        Response answer;
        std::optional<std::string> text;
        std::string finish_reason;
    } cases[] = {
        {"whole", chat_reply("[]"), "[]", "stop"},
        {"cut off at the token limit", chat_reply("[{\"topic", "length"), "[{\"topic", "length"},
        {"withheld, without text", chat_reply(std::nullopt, "content_filter"), std::nullopt, "content_filter"},
        {"silent about it", without_reason(), "[]", ""},
    };
    for (const auto& c : cases) {
        FakeHttpServer server;
        server.respond_with([answer = c.answer](const auto&) { return answer; });
        ChatClient client(TEST_API_KEY, server.base_url() + "/v1", quick_tuning());
        const ChatReply reply = client.complete_reply("gpt-4o", {{"user", "U"}}, 0.5, 6000);
        EXPECT_EQ(reply.text, c.text) << c.name;
        EXPECT_EQ(reply.finish_reason, c.finish_reason) << c.name;
    }
}

struct OutcomeCase {
    const char* name;
    std::vector<Response> answers;
    std::size_t attempts;
    // The reply text, or a part of the error text when `fails`.
    std::optional<std::string> expected;
    bool fails = false;
};

// Test names in CTest show the case's name rather than its bytes.
void PrintTo(const OutcomeCase& row, std::ostream* out) {
    *out << row.name;
}

Response with_header(Response response, const std::string& name, const std::string& value) {
    response.headers[name] = value;
    return response;
}

class ChatOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(ChatOutcome, RetriesOnlyWhatCanSucceedLater) {
    const OutcomeCase& c = GetParam();
    FakeHttpServer server;
    ChatScript script(c.answers);
    server.respond_with(script.responder());
    ChatClient client(TEST_API_KEY, server.base_url() + "/v1", quick_tuning());

    if (c.fails) {
        try {
            ask(client);
            ADD_FAILURE() << "no error";
        } catch (const ChatError& error) {
            EXPECT_NE(std::string(error.what()).find(*c.expected), std::string::npos) << error.what();
            EXPECT_EQ(std::string(error.what()).find(TEST_API_KEY), std::string::npos);
            EXPECT_EQ(std::string(error.what()).find("hunter2"), std::string::npos) << error.what();
        }
    } else {
        EXPECT_EQ(ask(client), c.expected);
    }
    EXPECT_EQ(server.requests().size(), c.attempts);
}

const Response OK = chat_reply("fine");
const Response TOO_MANY =
    chat_error(429, "Rate limit reached for gpt-4o. Please try again in 20s.", "rate_limit_exceeded");
const Response SERVER_ERROR = chat_error(500, "The server had an error while processing your request.");

INSTANTIATE_TEST_SUITE_P(
    Answers, ChatOutcome,
    ::testing::Values(
        OutcomeCase{"success", {OK}, 1, "fine"},
        OutcomeCase{"null_content", {chat_reply(std::nullopt)}, 1, std::nullopt},
        OutcomeCase{
            "no_choices", {Response(200, "application/json", R"({"choices": []})")}, 1, "without choices", true},
        OutcomeCase{"not_json", {Response(200, "application/json", "{\"choices\": [")}, 1, "not a JSON object", true},
        OutcomeCase{"bad_key_not_retried",
                    {chat_error(401, "Incorrect API key provided: sk-abc***xyz.", "invalid_api_key")},
                    1,
                    "HTTP 401 (invalid_api_key): Incorrect API key provided",
                    true},
        OutcomeCase{
            "bad_request_not_retried",
            {chat_error(400, "This model's maximum context length is 128000 tokens.", "context_length_exceeded")},
            1,
            "maximum context length",
            true},
        OutcomeCase{"rate_limit_then_success", {TOO_MANY, OK}, 2, "fine"},
        OutcomeCase{
            "overloaded_then_success", {chat_error(503, "The server is overloaded or not ready yet."), OK}, 2, "fine"},
        OutcomeCase{"server_error_every_time", {SERVER_ERROR}, 3, "HTTP 500: The server had an error", true},
        OutcomeCase{"quota_spent_not_retried",
                    {chat_error(429, "You exceeded your current quota.", "insufficient_quota")},
                    1,
                    "current quota",
                    true},
        OutcomeCase{
            "hint_too_long_not_waited", {with_header(TOO_MANY, "retry-after", "120")}, 1, "asked to wait 120 s", true},
        // Hints no service means, beyond the range of a 64-bit count of milliseconds: read as a day and refused.
        OutcomeCase{"absurd_hint_ms_not_waited",
                    {with_header(TOO_MANY, "retry-after-ms", "1e300")},
                    1,
                    "asked to wait 86400 s",
                    true},
        OutcomeCase{
            "absurd_hint_s_not_waited", {with_header(TOO_MANY, "retry-after", "1e20")}, 1, "asked to wait 86400 s", true},
        OutcomeCase{"other_error_shape",
                    {Response(400, "application/json", R"({"object":"error","message":"bad role"})")},
                    1,
                    "HTTP 400: bad role",
                    true},
        OutcomeCase{"detail_shape",
                    {Response(403, "application/json", R"({"detail":"Unauthorized"})")},
                    1,
                    "HTTP 403: Unauthorized",
                    true},
        OutcomeCase{"proxy_page",
                    {Response(502, "text/html", "<html>Bad Gateway</html>")},
                    3,
                    "HTTP 502: <html>Bad Gateway</html> (after 3 attempts)",
                    true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ChatClient, TimeOutIsRetriedThenReported) {
    FakeHttpServer server;
    server.respond_with([](const auto&) { return Response(200, "application/json", "{}", 1500ms); });
    ChatTuning tuning = quick_tuning();
    tuning.total_timeout = 200ms;
    tuning.max_retries = 1;
    ChatClient client(TEST_API_KEY, server.base_url() + "/v1", tuning);
    try {
        ask(client);
        ADD_FAILURE() << "no error";
    } catch (const ChatError& error) {
        EXPECT_NE(std::string(error.what()).find("did not answer in time"), std::string::npos) << error.what();
        EXPECT_EQ(error.status(), 0);
    }
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ChatClient, UnreachableServiceIsReported) {
    std::string base;
    {
        FakeHttpServer gone;
        base = gone.base_url();
    }
    ChatClient client(TEST_API_KEY, base + "/v1", quick_tuning());
    try {
        ask(client);
        ADD_FAILURE() << "no error";
    } catch (const ChatError& error) {
        EXPECT_NE(std::string(error.what()).find("could not be reached"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("after 3 attempts"), std::string::npos) << error.what();
    }
}

TEST(ChatClient, KeyEchoedByTheServiceIsRedacted) {
    FakeHttpServer server;
    server.respond_with([](const auto& request) {
        return chat_error(401, "Rejected header: " + request.headers.at("authorization"), "invalid_api_key");
    });
    ChatClient client(TEST_API_KEY, server.base_url() + "/v1", quick_tuning());
    try {
        ask(client);
        ADD_FAILURE() << "no error";
    } catch (const ChatError& error) {
        EXPECT_EQ(std::string(error.what()), "chat service answered HTTP 401 (invalid_api_key): Rejected header: "
                                             "Bearer [redacted]");
        EXPECT_EQ(error.status(), 401);
    }
}

TEST(ChatClient, WaitsAsLongAsTheServiceAsks) {
    FakeHttpServer server;
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    ChatScript script({with_header(TOO_MANY, "retry-after-ms", "300"), OK});
    server.respond_with([&, answer = script.responder()](const auto& request) {
        {
            std::lock_guard lock(mutex);
            arrivals.push_back(std::chrono::steady_clock::now());
        }
        return answer(request);
    });
    ChatClient client(TEST_API_KEY, server.base_url() + "/v1", quick_tuning());
    EXPECT_EQ(ask(client), "fine");
    ASSERT_EQ(arrivals.size(), 2u);
    // A lower bound only: the client must not come back before the service said it may.
    EXPECT_GE(arrivals[1] - arrivals[0], 290ms);
}

TEST(ChatClient, CancelEndsABackOffWait) {
    FakeHttpServer server;
    server.respond_with([](const auto&) { return with_header(TOO_MANY, "retry-after", "50"); });
    ChatClient client(TEST_API_KEY, server.base_url() + "/v1", quick_tuning());
    auto outcome = std::async(std::launch::async, [&] {
        try {
            ask(client);
            return std::string("no error");
        } catch (const ChatError& error) {
            return std::string(error.what());
        }
    });
    ASSERT_TRUE(wait_until([&] { return !server.requests().empty(); }));
    client.cancel();
    // Far less than the 50 s the service asked for, so the wait was cut short rather than served.
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "chat request canceled");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ChatClient, RefusesSettingsItCannotUse) {
    const struct {
        std::string key;
        std::string base;
        const char* error;
    } cases[] = {{"", "https://api.example.test/v1", "the API key is empty"},
                 {std::string(TEST_API_KEY) + "\n", "https://api.example.test/v1", "blanks or control characters"},
                 {TEST_API_KEY, "ftp://api.example.test/v1", "is not an http or https address"},
                 // A password in the address is the user's secret too.
                 {TEST_API_KEY, "ftp://me:hunter2@api.example.test/v1", "is not an http or https address"}};
    for (const auto& c : cases) {
        try {
            ChatClient client(c.key, c.base);
            ADD_FAILURE() << "accepted " << c.base;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
            EXPECT_EQ(std::string(error.what()).find(TEST_API_KEY), std::string::npos);
            EXPECT_EQ(std::string(error.what()).find("hunter2"), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace ozmi::test
