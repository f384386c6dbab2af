// Groups the service refuses for what they hold fail the same way at every run. They are counted, set aside after
// their last attempt, and sent again only when the user asks, so that newer dictation is never held back; a reply
// cut off at the token limit is no such refusal, and its group is sent again in halves.

#include "ai_test_support.h"
#include "base/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

namespace ozmi::test {
namespace {

using ::testing::HasSubstr;

constexpr int RUNS = 6;

const char* const GOOD_TOPIC = R"([{"topic_title": "Dentist", "action_items": [{"task": "Call the dentist"}]}])";

// A processor on a real store whose fake chat service answers each request by what its utterances say.
class RefusedGroups : public AiFixture {
protected:
    void SetUp() override {
        AiFixture::SetUp();
        server.respond_with([this](const FakeHttpServer::Request& request) { return answer(user_message_of(request)); });
    }

    virtual FakeHttpServer::Response answer(const std::string& user_message) = 0;

    // The run of {day} at {hour}, five seconds after its time, as the scheduler starts it.
    int run(int day, int hour) {
        clock.set(local_time(2025, 3, day, hour, 0, 5));
        if (!processor)
            make_processor();
        return processor->process_logs_for_scheduled_time(time_text(reading(2025, 3, day, hour)));
    }

    std::size_t requests_naming(const std::string& text) const {
        std::size_t found = 0;
        for (const auto& request : chat_requests())
            found += user_message_of(request).find(text) != std::string::npos ? 1 : 0;
        return found;
    }

    // The utterances a request holds, and the span the model is told they cover.
    static nlohmann::json utterances_of(const std::string& user_message) {
        const auto open = user_message.find('[');
        return nlohmann::json::parse(user_message.substr(open, user_message.rfind(']') - open + 1));
    }
    static std::string span_of(const std::string& user_message) {
        const std::string label = "time_interval:\n";
        const std::string rest = user_message.substr(user_message.find(label) + label.size());
        return std::string(trim_ascii(rest));
    }

    std::int64_t count(const std::string& sql) const {
        SQLite::Database db((folder / "ozmi.db").string());
        return db.execAndGet(sql).getInt64();
    }
};

// How the service refuses the eight old groups; each row always refuses them the same way.
struct RefusalCase {
    const char* name;
    // The answer to a request holding an old group's utterance, by the group's number (0 to 7).
    std::function<FakeHttpServer::Response(int group)> refusal;
    // What the stored error of every set-aside group holds.
    const char* error;
};

void PrintTo(const RefusalCase& row, std::ostream* out) { *out << row.name; }

class AlwaysRefusedGroups : public RefusedGroups, public ::testing::WithParamInterface<RefusalCase> {
protected:
    FakeHttpServer::Response answer(const std::string& user_message) override {
        for (int group = 0; group < 8; ++group)
            if (user_message.find(old_text(group)) != std::string::npos)
                return GetParam().refusal(group);
        return chat_reply(GOOD_TOPIC);
    }

    static std::string old_text(int group) { return "old note number " + std::to_string(group); }
};

TEST_P(AlwaysRefusedGroups, AreSetAsideSoThatNewerDictationIsDigestedAndComeBackOnlyWhenAsked) {
    // Eight waiting groups on the first of March, one per interval, then a good one a day later.
    std::vector<std::int64_t> old_ids;
    for (int group = 0; group < 8; ++group)
        old_ids.push_back(dictate(local_time(2025, 3, 1, 3 * group, 10), old_text(group)));
    const std::int64_t newer = dictate(local_time(2025, 3, 2, 10, 0), "call the dentist tomorrow");

    int digested_at_run = 0;
    for (int index = 0; index < RUNS; ++index) {
        run(4, 3 * index);
        if (!digested_at_run && is_processed(newer))
            digested_at_run = index + 1;
    }

    EXPECT_EQ(digested_at_run, AIProcessor::MAX_CONTENT_REFUSALS + 1)
        << "the old groups take every place of the runs until they are set aside";
    EXPECT_EQ(requests_naming("call the dentist tomorrow"), 1u);
    EXPECT_EQ(database->get_all_tasks().size(), 1u);
    const std::map<std::int64_t, std::string> set_aside = database->get_set_aside_errors(old_ids);
    ASSERT_EQ(set_aside.size(), 8u);
    for (int group = 0; group < 8; ++group) {
        SCOPED_TRACE(group);
        EXPECT_EQ(requests_naming(old_text(group)), static_cast<std::size_t>(AIProcessor::MAX_CONTENT_REFUSALS));
        EXPECT_THAT(set_aside.at(old_ids[group]), HasSubstr(GetParam().error));
        EXPECT_FALSE(is_processed(old_ids[group]));
        const LocalDateTime end = group == 7 ? reading(2025, 3, 2, 0) : reading(2025, 3, 1, 3 * group + 3);
        const std::string interval = time_text(reading(2025, 3, 1, 3 * group)) + " to " + time_text(end);
        EXPECT_EQ(messages.count_starting("Interval " + interval + " is set aside after 3 refused attempts ("), 1u)
            << "named once in the log";
    }

    // "Try again" on one of them: the next run sends it once more, and it is set aside again at once.
    const std::size_t before = chat_requests().size();
    EXPECT_EQ(database->retry_set_aside_group(old_ids[5]), 1);
    run(5, 0);
    run(5, 3);
    EXPECT_EQ(chat_requests().size() - before, 1u);
    EXPECT_EQ(requests_naming(old_text(5)), static_cast<std::size_t>(AIProcessor::MAX_CONTENT_REFUSALS + 1));
    EXPECT_EQ(database->get_set_aside_errors(old_ids).size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, AlwaysRefusedGroups,
    ::testing::Values(
        RefusalCase{"bad_request",
                    [](int) {
                        return chat_error(400, "This model's maximum context length is 128000 tokens",
                                          "context_length_exceeded");
                    },
                    "chat service answered HTTP 400 (context_length_exceeded): This model's maximum context length"},
        RefusalCase{"unreadable_reply", [](int) { return chat_reply("I would rather not answer in JSON."); },
                    "the reply could not be parsed"},
        RefusalCase{"bad_request_and_unreadable_by_turns",
                    [](int group) {
                        return group % 2 ? chat_reply("not JSON") : chat_error(400, "Invalid content", "invalid");
                    },
                    ""},
        RefusalCase{"reply_without_text", [](int) { return chat_reply(std::nullopt); },
                    "the reply could not be parsed"},
        RefusalCase{"reply_whose_topics_cannot_be_read", [](int) { return chat_reply(R"(["just words"])"); },
                    "reply element 1 is a string, not an object"},
        RefusalCase{"reply_that_is_no_chat_reply",
                    [](int) { return FakeHttpServer::Response(200, "text/html", "<html>sign in</html>"); },
                    "chat service sent a reply that is not a JSON object"},
        RefusalCase{"one_utterance_cut_off_at_the_limit", [](int) { return chat_reply("[{\"topic_", "length"); },
                    "the reply was cut off at the token limit, even for a single utterance"},
        RefusalCase{"request_too_large", [](int) { return chat_error(413, "Request too large"); },
                    "chat service answered HTTP 413: Request too large"}),
    [](const auto& row) { return std::string(row.param.name); });

// A service that cannot be used says nothing about the groups: the run ends at its first failure, and no group is
// ever counted, however often it is tried.
class UnusableService : public RefusedGroups, public ::testing::WithParamInterface<FakeHttpServer::Response> {
protected:
    FakeHttpServer::Response answer(const std::string&) override { return GetParam(); }
};

TEST_P(UnusableService, CountsNoAttemptAndSetsNothingAside) {
    std::vector<std::int64_t> ids;
    for (int group = 0; group < 3; ++group)
        ids.push_back(dictate(local_time(2025, 3, 1, 3 * group, 10), "note " + std::to_string(group)));

    for (int index = 0; index < RUNS; ++index)
        run(4, 3 * index);

    EXPECT_GE(requests_naming("note 0"), static_cast<std::size_t>(RUNS)) << "every run tried its first group";
    EXPECT_EQ(requests_naming("note 1"), 0u) << "and ended there";
    EXPECT_TRUE(database->get_set_aside_errors(ids).empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM speech_log WHERE ai_processed = 0 AND digest_attempts = 0"), 3);
    EXPECT_FALSE(messages.has_containing("refused for its content"));
}

INSTANTIATE_TEST_SUITE_P(Answers, UnusableService,
                         ::testing::Values(chat_error(401, "Incorrect API key provided", "invalid_api_key"),
                                           chat_error(403, "Country not supported"),
                                           chat_error(429, "You exceeded your quota", "insufficient_quota"),
                                           chat_error(503, "Overloaded")));

// A reply cut off at the token limit: the group is sent again in two halves by time, each half stored on its own,
// down to single utterances when the halves are cut off too.
struct CutCase {
    const char* name;
    int utterances;
    // The most utterances a request may hold and still get a whole reply.
    int fitting;
    // The utterance count of each request, in the order sent.
    std::vector<int> requests;
    // The first utterance of each stored part, by position in the group.
    std::vector<int> stored_parts;
    // The span each request names; not checked when empty.
    std::vector<std::string> spans = {};
};

void PrintTo(const CutCase& row, std::ostream* out) { *out << row.name; }

class CutOffReplies : public RefusedGroups, public ::testing::WithParamInterface<CutCase> {
protected:
    FakeHttpServer::Response answer(const std::string& user_message) override {
        const nlohmann::json list = utterances_of(user_message);
        if (static_cast<int>(list.size()) > GetParam().fitting)
            return chat_reply(R"([{"topic_title": "Cut)", "length");
        const std::string first = list.front().at("speech_text").get<std::string>();
        return chat_reply(R"([{"topic_title": "From )" + first + R"("}])");
    }
};

TEST_P(CutOffReplies, AreSentAgainInHalvesAndEveryHalfIsStored) {
    const CutCase& c = GetParam();
    std::vector<std::int64_t> ids;
    for (int i = 0; i < c.utterances; ++i)
        ids.push_back(dictate(local_time(2025, 3, 4, 0, 10 + 20 * i), "item " + std::to_string(i)));

    EXPECT_EQ(run(4, 3), 1);

    std::vector<int> sizes;
    std::vector<std::string> spans;
    for (const auto& request : chat_requests()) {
        sizes.push_back(static_cast<int>(utterances_of(user_message_of(request)).size()));
        spans.push_back(span_of(user_message_of(request)));
    }
    EXPECT_EQ(sizes, c.requests);
    if (!c.spans.empty()) {
        EXPECT_EQ(spans, c.spans);
    }
    for (const std::int64_t id : ids)
        EXPECT_TRUE(is_processed(id)) << id;
    std::vector<std::string> expected_titles;
    std::vector<std::int64_t> expected_links;
    for (const int part : c.stored_parts) {
        expected_titles.push_back("From item " + std::to_string(part));
        expected_links.push_back(ids[static_cast<std::size_t>(part)]);
    }
    std::vector<std::string> titles;
    std::vector<std::int64_t> links;
    for (const TaskRecord& task : database->get_all_tasks()) {
        titles.insert(titles.begin(), task.title);
        links.insert(links.begin(), task.speech_log_id.value_or(0));
    }
    std::sort(titles.begin(), titles.end());
    std::sort(expected_titles.begin(), expected_titles.end());
    EXPECT_EQ(titles, expected_titles);
    std::sort(links.begin(), links.end());
    EXPECT_EQ(links, expected_links) << "each part is stored under its own first utterance";
    EXPECT_TRUE(database->get_set_aside_errors(ids).empty());
    EXPECT_FALSE(messages.has_containing("refused for its content"));
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, CutOffReplies,
    // The utterances are 20 minutes apart from 00:10; the halves meet at the later one's first utterance.
    ::testing::Values(CutCase{"four_in_two_halves",
                              4,
                              2,
                              {4, 2, 2},
                              {0, 2},
                              {"12:00 AM to 03:00 AM", "12:00 AM to 12:50 AM", "12:50 AM to 03:00 AM"}},
                      CutCase{"five_split_two_and_three", 5, 3, {5, 2, 3}, {0, 2}},
                      CutCase{"halves_cut_again", 4, 1, {4, 2, 1, 1, 2, 1, 1}, {0, 1, 2, 3}}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace ozmi::test
