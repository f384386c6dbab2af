#pragma once

#include "ai/ai_processor.h"
#include "ai/local_date_time.h"
#include "fakes/fake_http_server.h"
#include "fakes/settable_clock.h"
#include "base/config.h"
#include "base/logger.h"
#include "store/database.h"
#include "support/message_log.h"
#include "support/test_support.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ozmi::test {

inline constexpr const char* TEST_API_KEY = "sk-test-Zq8fTopSecret42";
inline constexpr const char* TEST_PROMPT = "Return a JSON array of topics.\n";

// Runs a test in a fixed time zone given as a POSIX rule, so that it needs no zone database and daylight saving
// days fall where the test expects them.
class TimeZone {
public:
    explicit TimeZone(const char* rule) {
        if (const char* old = std::getenv("TZ"))
            previous_ = old;
        ::setenv("TZ", rule, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    std::optional<std::string> previous_;
};

// Central European rules: forward at 02:00 on the last Sunday of March, back at 03:00 on the last Sunday of October.
inline constexpr const char* CENTRAL_EUROPE = "CET-1CEST,M3.5.0,M10.5.0/3";
// A zone whose clocks jump at midnight: 00:00 on the first Sunday of September never shows, and 23:00 to 23:59 on
// the first Saturday of April shows twice.
inline constexpr const char* MIDNIGHT_JUMP = "<-04>4<-03>,M9.1.6/24,M4.1.6/24";

inline LocalDateTime reading(int year, int month, int day, int hour, int minute = 0, int second = 0) {
    return LocalDateTime{std::chrono::year_month_day{std::chrono::year{year},
                                                     std::chrono::month{static_cast<unsigned>(month)},
                                                     std::chrono::day{static_cast<unsigned>(day)}},
                         hour, minute, second};
}

inline std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute = 0,
                                                        int second = 0, int micros = 0) {
    return to_instant(reading(year, month, day, hour, minute, second)) + std::chrono::microseconds(micros);
}

// Every message the processor reported, in order; each also goes to the file log as the main window's would.
class Messages : public MessageLog {
public:
    AIProcessor::LogFunction sink() {
        return [this](const std::string& message) {
            get_logger().log(message);
            add(message);
        };
    }
};

inline FakeHttpServer::Response chat_reply(const std::optional<std::string>& content,
                                           const std::string& finish_reason = "stop") {
    nlohmann::json body = {
        {"id", "chatcmpl-1"},
        {"object", "chat.completion"},
        {"model", "gpt-4o-2024-08-06"},
        {"choices",
         {{{"index", 0},
           {"message", {{"role", "assistant"}, {"content", content ? nlohmann::json(*content) : nullptr}}},
           {"finish_reason", finish_reason}}}}};
    return FakeHttpServer::Response(200, "application/json", body.dump());
}

inline FakeHttpServer::Response chat_error(int status, const std::string& message, const std::string& code = "") {
    nlohmann::json error = {{"message", message}, {"type", "invalid_request_error"}, {"param", nullptr}};
    error["code"] = code.empty() ? nlohmann::json(nullptr) : nlohmann::json(code);
    return FakeHttpServer::Response(status, "application/json", nlohmann::json{{"error", error}}.dump());
}

// Answers requests from a queue; once the queue is empty, with the last answer again. The server's handler threads
// share the queue, so it lives as long as the last responder made from it.
class ChatScript {
public:
    explicit ChatScript(std::vector<FakeHttpServer::Response> answers)
        : state_(std::make_shared<State>(std::deque<FakeHttpServer::Response>(answers.begin(), answers.end()))) {}
    FakeHttpServer::Responder responder() const {
        return [state = state_](const FakeHttpServer::Request&) {
            std::lock_guard lock(state->mutex);
            FakeHttpServer::Response answer = state->answers.front();
            if (state->answers.size() > 1)
                state->answers.pop_front();
            return answer;
        };
    }

private:
    struct State {
        explicit State(std::deque<FakeHttpServer::Response> queued) : answers(std::move(queued)) {}
        std::mutex mutex;
        std::deque<FakeHttpServer::Response> answers;
    };
    std::shared_ptr<State> state_;
};

// A processor on a real store in a fresh folder, talking to a fake chat service, with the clock in the test's hands.
class AiFixture : public ::testing::Test {
protected:
    explicit AiFixture(const char* zone = CENTRAL_EUROPE) : zone_(zone) {}

    void SetUp() override {
        log_path = log_into(folder.path());
        write_file(folder / "prompt.txt", TEST_PROMPT);
        database = std::make_unique<Database>((folder / "ozmi.db").string(), clock);
        use_settings(TEST_API_KEY, server.base_url() + "/v1");
    }

    void TearDown() override {
        processor.reset();
        // Whatever happened in the test, the key appears in no message and in no line of the log.
        for (const std::string& message : messages.all())
            EXPECT_EQ(message.find(TEST_API_KEY), std::string::npos) << message;
        EXPECT_EQ(read_file(log_path).find(TEST_API_KEY), std::string::npos);
    }

    static void use_settings(const std::string& api_key, const std::string& base_url) {
        Settings settings;
        settings.api_key = api_key;
        settings.openai_base_url = base_url;
        config().set_settings(settings);
    }

    AIProcessorParts fast_options() const {
        AIProcessorParts options;
        options.prompt_file = folder / "prompt.txt";
        options.chat.connect_timeout = std::chrono::milliseconds(2000);
        options.chat.total_timeout = std::chrono::milliseconds(5000);
        options.chat.initial_backoff = std::chrono::milliseconds(5);
        return options;
    }

    AIProcessor& make_processor(AIProcessorParts options) {
        processor = std::make_unique<AIProcessor>(*database, messages.sink(), clock, std::move(options));
        return *processor;
    }
    AIProcessor& make_processor() { return make_processor(fast_options()); }

    // Stores an utterance as dictated at {when}.
    std::int64_t dictate(std::chrono::system_clock::time_point when, const std::string& text,
                         const std::string& applications = "") {
        clock.set(when);
        database->save_speech(text, applications);
        SQLite::Database db((folder / "ozmi.db").string());
        return db.execAndGet("SELECT MAX(id) FROM speech_log").getInt64();
    }

    bool is_processed(std::int64_t log_id) const {
        SQLite::Database db((folder / "ozmi.db").string());
        SQLite::Statement query(db, "SELECT ai_processed FROM speech_log WHERE id = ?");
        query.bind(1, log_id);
        // 1 digested; a group set aside (2) is not.
        return query.executeStep() && query.getColumn(0).getInt() == 1;
    }

    std::vector<FakeHttpServer::Request> chat_requests() const {
        std::vector<FakeHttpServer::Request> found;
        for (const auto& request : server.requests())
            if (request.path.ends_with("/chat/completions"))
                found.push_back(request);
        return found;
    }

    static std::string user_message_of(const FakeHttpServer::Request& request) {
        return nlohmann::json::parse(request.body).at("messages").at(1).at("content").get<std::string>();
    }

    TimeZone zone_;
    TempDir folder;
    std::filesystem::path log_path;
    SettableClock clock{local_time(2025, 3, 4, 8, 0)};
    std::unique_ptr<Database> database;
    FakeHttpServer server;
    Messages messages;
    std::unique_ptr<AIProcessor> processor;
};

} // namespace ozmi::test
