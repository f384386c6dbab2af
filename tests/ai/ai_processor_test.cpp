/*
 * Sends groups of stored utterances through the AI processor to a scripted chat service, then
 * checks the request, the saved tasks and actions, the reported messages and the processed flags.
 * Utterances go into a real SQLite file with the test's clock set to their time, and the processor
 * gets them as a list together with the interval. Settings and the server's answers are put in
 * place before the group is sent. Two parameterized suites run one body over a table each: one for
 * replies of many shapes, one for a service that fails.
 */
#include "ai/prompt_builder.h"
#include "ai_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ozmi::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::HasSubstr;

// The ids are set as a side effect of building the group, so a test has to call morning_group()
// before it looks at them.
class GroupProcessing : public AiFixture {
protected:
    // Two utterances of the morning of 2025-03-04, the group that every test here sends.
    std::vector<SpeechRecord> morning_group() {
        // The accents and the microseconds are there for the request test: the text must arrive as
        // ASCII escapes and the time as "09:15:02.123456".
        first_id =
            dictate(local_time(2025, 3, 4, 9, 15, 2, 123456), "Call Zo\xC3\xAB about the caf\xC3\xA9", "Slack, Chrome");
        // No application is given and the time has no fraction, so the request shows an empty
        // application_name and a plain "10:00:00".
        second_id = dictate(local_time(2025, 3, 4, 10, 0, 0), "Ship it \xF0\x9F\x9A\x80");
        return database->get_logs_from_time_range("2025-03-04 09:00:00", "2025-03-04 12:00:00");
    }

    // The interval is fixed at 09:00 to 12:00 whatever the logs hold; it is what the prompt and
    // the "No notes in" message quote.
    bool process(const std::vector<SpeechRecord>& logs) {
        return processor->process_log_group(logs, reading(2025, 3, 4, 9), reading(2025, 3, 4, 12));
    }

    // Sorting by id gives the order of insertion, so an expected list can follow the order of
    // topics in the reply.
    std::vector<TaskRecord> tasks_oldest_first() const {
        std::vector<TaskRecord> tasks = database->get_all_tasks();
        std::sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        return tasks;
    }

    // One page of 1000 is enough: the largest case in these tests stores 499 actions.
    std::vector<ActionRecord> actions_oldest_first() const {
        std::vector<ActionRecord> actions = database->get_actions_paginated(1, 1000).records;
        std::sort(actions.begin(), actions.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        return actions;
    }

    // Both stay 0 until morning_group() runs. Tasks and actions are expected to point to the first
    // one, while the processed flag is checked on both.
    std::int64_t first_id = 0;
    std::int64_t second_id = 0;
};

// Pins down the wire format: one POST body, its headers, and the messages that trace it.
TEST_F(GroupProcessing, SendsOneRequestWithThePromptTheUtterancesAndTheInterval) {
    ChatScript script({chat_reply(R"([{"topic_title": "Errands", "summary": "s"}])")});
    server.respond_with(script.responder());
    make_processor();

    // Stops here on failure, since the checks below would only repeat that no usable exchange took
    // place.
    ASSERT_TRUE(process(morning_group()));

    const auto requests = chat_requests();
    // Guards the uses of requests[0] below, which would read past the end of an empty list.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    // Header names are looked up in lower case, and at() throws if one is missing, which also
    // fails the test.
    EXPECT_EQ(requests[0].headers.at("authorization"), std::string("Bearer ") + TEST_API_KEY);
    EXPECT_THAT(requests[0].headers.at("content-type"), HasSubstr("application/json"));

    const std::string expected_list = R"([
  {
    "speech_text": "Call Zo\u00eb about the caf\u00e9",
    "application_name": "Slack, Chrome",
    "timestamp": "2025-03-04 09:15:02.123456"
  },
  {
    "speech_text": "Ship it \ud83d\ude80",
    "application_name": "",
    "timestamp": "2025-03-04 10:00:00"
  }
])";
    // Wording, line breaks and leading blanks must match the prompt builder's output to the
    // letter; a change there has to be made here too.
    const std::string expected_user = "\n            User dectations:\n            " + expected_list +
                                      "\n\n            time_interval:\n            09:00 AM to 12:00 PM\n            ";
    // ordered_json keeps the keys as they were sent, so the comparison of the two dumps also
    // checks their order; plain json would sort them first.
    const ordered_json body = ordered_json::parse(requests[0].body);
    const ordered_json expected = {
        {"model", "gpt-4o"},
        {"messages", {{{"role", "system"}, {"content", TEST_PROMPT}}, {{"role", "user"}, {"content", expected_user}}}},
        {"temperature", 0.5},
        {"max_tokens", 6000}};
    EXPECT_EQ(body.dump(2), expected.dump(2));

    // The first five messages follow the request from the combined text to the reply. What is
    // reported after them, about saving, is not compared here.
    const auto all = messages.all();
    const std::vector<std::string> reported(all.begin(), all.begin() + 5);
    EXPECT_EQ(reported,
              (std::vector<std::string>{"Combined text: " + expected_list, "Interval duration: 09:00 AM to 12:00 PM",
                                        std::string("System prompt: ") + TEST_PROMPT, "User prompt: " + expected_user,
                                        R"(Response text: [{"topic_title": "Errands", "summary": "s"}])"}));
    EXPECT_TRUE(is_processed(first_id));
    EXPECT_TRUE(is_processed(second_id));
}

// The same list is sent four times, with the prompt file first written, then edited, then removed,
// then made unreadable as text. The results of process() are ignored, as only the prompts and the
// errors matter.
TEST_F(GroupProcessing, PromptFileIsReadForEveryGroupWithAFallBack) {
    // A single answer serves all four requests, because the script repeats its last one.
    ChatScript script({chat_reply("[]")});
    server.respond_with(script.responder());
    make_processor();
    const auto logs = morning_group();

    write_file(folder / "prompt.txt", "First prompt\n");
    process(logs);
    write_file(folder / "prompt.txt", "Edited prompt\n");
    process(logs);
    std::filesystem::remove(folder / "prompt.txt");
    process(logs);
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is a plain "(" and cannot continue it, so the
    // file is not valid UTF-8.
    write_file(folder / "prompt.txt", "Not UTF-8: \xC3\x28\n");
    process(logs);

    std::vector<std::string> system_prompts;
    for (const auto& request : chat_requests())
        system_prompts.push_back(json::parse(request.body)["messages"][0]["content"].get<std::string>());
    const std::string fallback(FALLBACK_SYSTEM_PROMPT);
    EXPECT_EQ(system_prompts, (std::vector<std::string>{"First prompt\n", "Edited prompt\n", fallback, fallback}));
    // Two of the four runs fall back, for the missing file and for the invalid one, and each must
    // report an error of its own.
    int errors = 0;
    for (const std::string& message : messages.all())
        errors += message.starts_with("Error reading prompt file: ") ? 1 : 0;
    EXPECT_EQ(errors, 2);
}

// The blank utterance lies between the two others in time, so it is part of the loaded group and
// has to be left out by the processor itself.
TEST_F(GroupProcessing, WhiteSpaceUtteranceIsLeftOutAndLeftUnprocessed) {
    ChatScript script({chat_reply(R"([{"topic_title": "Errands"}])")});
    server.respond_with(script.responder());
    make_processor();
    // Called only to store the two utterances; the list it returns lacks the blank row and is not
    // used.
    morning_group();
    std::int64_t blank_id = 0;
    {
        // The store refuses blank text, but rows written by older versions can hold it.
        SQLite::Database db((folder / "ozmi.db").string(), SQLite::OPEN_READWRITE);
        // Written straight to the table, past save_speech(), with ai_processed at 0 as for a new
        // utterance.
        db.exec("INSERT INTO speech_log (speech_text, application_name, timestamp, ai_processed) "
                "VALUES (' \t ', '', '2025-03-04 09:30:00', 0)");
        // SQLite keeps the last row id per connection, so it must be asked of the connection that
        // did the insert.
        blank_id = db.getLastInsertRowid();
    }
    // Loaded again to include the blank row; the count of 3 proves that the query does not filter
    // it out beforehand.
    const auto logs = database->get_logs_from_time_range("2025-03-04 09:00:00", "2025-03-04 12:00:00");
    ASSERT_EQ(logs.size(), 3u);

    ASSERT_TRUE(process(logs));

    // The first message is the prefix followed by the JSON list; with the prefix cut off, the rest
    // parses to the two utterances that were sent.
    EXPECT_EQ(json::parse(messages.all().front().substr(std::string("Combined text: ").size())).size(), 2u);
    EXPECT_TRUE(messages.has("Successfully processed group: 1 task(s) and 0 action(s) created from 2 log(s)"));
    EXPECT_TRUE(is_processed(first_id));
    EXPECT_TRUE(is_processed(second_id));
    // The blank row keeps its flag although its group succeeded: only utterances that were sent
    // count as processed.
    EXPECT_FALSE(is_processed(blank_id));
}

// An empty list is refused silently, while a list of nothing but blanks is refused with one
// message. The server gets no script, as no request may reach it.
TEST_F(GroupProcessing, GroupWithoutTextSendsNothing) {
    make_processor();
    EXPECT_FALSE(processor->process_log_group({}, reading(2025, 3, 4, 9), reading(2025, 3, 4, 12)));
    EXPECT_TRUE(messages.all().empty());
    // This record is made up on the spot and is not in the database; the refusal comes from its
    // text alone.
    EXPECT_FALSE(processor->process_log_group({{7, "  ", "", "2025-03-04 09:30:00"}}, reading(2025, 3, 4, 9),
                                              reading(2025, 3, 4, 12)));
    EXPECT_EQ(messages.all(), std::vector<std::string>{"No valid logs to process in this interval"});
    EXPECT_TRUE(chat_requests().empty());
}

// Holds just the fields that a reply decides. The tables below fill them by position, so
// reordering the members would silently change what the cases expect.
struct Task {
    std::string title;
    std::string description;
    std::string priority;
    std::string category;
    std::string due;
    bool operator==(const Task&) const = default;
};

// An assignee has no field of its own: it shows up as a prefix of the title, as in "[Sarah] Check
// totals".
struct Action {
    std::string title;
    std::string due;
    bool operator==(const Action&) const = default;
};

// GoogleTest finds this through the argument's namespace and uses it when a comparison fails;
// without it the output would be raw bytes.
void PrintTo(const Task& t, std::ostream* out) {
    *out << "{" << t.title << " | " << t.description << " | " << t.priority << " | " << t.category << " | " << t.due
         << "}";
}
void PrintTo(const Action& a, std::ostream* out) {
    *out << "{" << a.title << " | " << a.due << "}";
}

// One reply and everything it must lead to. The flag stands for the result of process() as well as
// for the state of both utterances afterwards.
struct ReplyCase {
    const char* name;
    // Without a value the answer carries a null content, which is reported differently from text
    // that fails to parse.
    std::optional<std::string> reply;
    bool processed;
    std::vector<Task> tasks;
    std::vector<Action> actions;
    // Each must be part of some message.
    std::vector<std::string> reports;
};

// Test names in CTest show the case's name rather than its bytes.
void PrintTo(const ReplyCase& row, std::ostream* out) {
    *out << row.name;
}

// Adds the parameter to the existing fixture, so the cases share its helpers and the teardown
// check on the key.
class ReplyMapping : public GroupProcessing, public ::testing::WithParamInterface<ReplyCase> {};

// Runs one reply through the whole path. A refused reply must leave no tasks or actions, both
// utterances unprocessed and no success message.
TEST_P(ReplyMapping, TurnsTheReplyIntoTasksAndActions) {
    const ReplyCase& c = GetParam();
    ChatScript script({chat_reply(c.reply)});
    server.respond_with(script.responder());
    make_processor();

    EXPECT_EQ(process(morning_group()), c.processed);

    std::vector<Task> tasks;
    for (const TaskRecord& task : tasks_oldest_first()) {
        tasks.push_back({task.title, task.description, task.priority, task.category, task.due});
        // Tasks belong to the group, yet each is tied to its first utterance.
        EXPECT_EQ(task.speech_log_id, first_id);
        EXPECT_EQ(task.status, "pending");
    }
    std::vector<Action> actions;
    for (const ActionRecord& action : actions_oldest_first()) {
        actions.push_back({action.title, action.due});
        EXPECT_EQ(action.speech_log_id, first_id);
        EXPECT_EQ(action.status, "todo");
    }
    EXPECT_EQ(tasks, c.tasks);
    EXPECT_EQ(actions, c.actions);
    // The reports are fragments, so a case need not repeat times, ids or parser wording that
    // surround them.
    for (const std::string& report : c.reports)
        EXPECT_TRUE(messages.has_containing(report)) << "missing: " << report;
    // The flags must agree with the returned result, so that a failed group can be taken up again
    // later.
    EXPECT_EQ(is_processed(first_id), c.processed);
    EXPECT_EQ(is_processed(second_id), c.processed);
    if (!c.processed) {
        EXPECT_FALSE(messages.has_containing("Successfully processed group"));
    }
}

// The first task gets "high" and "Friday", the values of its first item. "Me" adds no prefix to an
// action's title, while "Sarah" and the lower-case "me" do. "NULL" and empty text both mean no due
// date, and the second topic, which names neither priority nor activity type, gets "medium" and
// "active_work".
const char* const TWO_TOPICS = R"([
  {"topic_title": "Budget", "summary": "Q3 numbers", "primary_app_context": "Excel", "activity_type": "planning",
   "action_items": [
     {"task": "Send the sheet", "assignee_context": "Me", "priority": "High", "due_date": "Friday"},
     {"task": "Check totals", "assignee_context": "Sarah", "priority": "low", "due_date": "NULL"}]},
  {"topic_title": "Trip", "summary": "Book travel", "primary_app_context": "Chrome",
   "action_items": [{"task": "Book hotel", "assignee_context": "me", "due_date": ""}]}
])";

// The cases run from readable replies to refused ones. Code fences and prose around one array are
// tolerated, but two arrays are a parse error. An unknown priority such as "Urgent" becomes
// "medium", and an empty array is a success that stores nothing. A wrong type anywhere refuses the
// whole reply: in "action_items_of_another_type_store_nothing" the sound first topic is not saved
// either. Positions in these messages count from 1.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyMapping,
    ::testing::Values(
        ReplyCase{
            "two_topics",
            TWO_TOPICS,
            true,
            {{"Budget", "Q3 numbers", "high", "Excel", "Friday"}, {"Trip", "Book travel", "medium", "Chrome", ""}},
            {{"Send the sheet", "Friday"}, {"[Sarah] Check totals", ""}, {"[me] Book hotel", ""}},
            {"for topic 'Excel' (type: planning): Budget", "for topic 'Chrome' (type: active_work): Trip",
             ": [Sarah] Check totals",
             "Successfully processed group: 2 task(s) and 3 action(s) created from 2 log(s)"}},
        ReplyCase{"fenced_bare_object",
                  "```json\n{\"topic_title\": \"Solo\", \"summary\": \"Alone\"}\n```",
                  true,
                  {{"Solo", "Alone", "medium", "General", ""}},
                  {},
                  {"Successfully processed group: 1 task(s) and 0 action(s) created from 2 log(s)"}},
        ReplyCase{"prose_around_the_array",
                  "Here are your topics:\n[{\"topic_title\": \"Call\", \"action_items\": [{\"task\": \"Ring Bob\", "
                  "\"priority\": \"Urgent\", \"due_date\": \"none\"}]}]\nAnything else?",
                  true,
                  {{"Call", "", "medium", "General", ""}},
                  {{"Ring Bob", ""}},
                  {}},
        ReplyCase{"bare_object_keeps_its_title_and_actions",
                  R"({"topic_title": "X", "action_items": [{"task": "Buy milk", "priority": "high"}]})",
                  true,
                  {{"X", "", "high", "General", ""}},
                  {{"Buy milk", ""}},
                  {}},
        // Values that carry nothing read as absent: no actions, a skipped element, no title, no priority.
        ReplyCase{"empty_values_carry_nothing",
                  R"([{"topic_title": "A", "action_items": false}, null,
                      {"title": null, "action_items": [null, {"task": "x", "priority": null}]},
                      {"topic_title": "C", "action_items": null}])",
                  true,
                  {{"A", "", "medium", "General", ""},
                   {"Untitled Task", "", "medium", "General", ""},
                   {"C", "", "medium", "General", ""}},
                  {{"x", ""}},
                  {"Successfully processed group: 3 task(s) and 1 action(s) created from 2 log(s)"}},
        ReplyCase{"fallback_fields",
                  R"([{"topic_title": "", "title": "Old title", "summary": null, "description": "Old text",
                       "primary_app_context": "", "category": "Home",
                       "action_items": [{"title": "Water plants", "priority": "LOW", "due_date": "Monday"},
                                        {"task": "", "assignee_context": ""}]}])",
                  true,
                  {{"Old title", "Old text", "low", "Home", "Monday"}},
                  {{"Water plants", "Monday"}},
                  {}},
        ReplyCase{"empty_array", "[]", true, {}, {}, {"No notes in 2025-03-04 09:00:00 to 2025-03-04 12:00:00"}},
        ReplyCase{"two_arrays_with_prose",
                  "[{\"topic_title\": \"A\"}]\nand then\n[{\"topic_title\": \"B\"}]",
                  false,
                  {},
                  {},
                  {"Error parsing AI response group: ",
                   "Response text: [{\"topic_title\": \"A\"}]\nand then\n[{\"topic_title\": \"B\"}]...",
                   "Error parsing AI response: ", "Failed to parse AI response for log group"}},
        ReplyCase{"no_text_content",
                  std::nullopt,
                  false,
                  {},
                  {},
                  {"Unexpected error parsing AI response group: ", "Unexpected error parsing AI response: ",
                   "Failed to parse AI response for log group"}},
        // Content that cannot be read fails the whole reply: nothing of it is stored, not even the parts before.
        ReplyCase{"stray_action_item_stores_nothing",
                  R"([{"topic_title": "T", "action_items": [{"task": "First"}, "stray"]}])",
                  false,
                  {},
                  {},
                  {"Error processing log group: action item 2 of reply element 1 is a string, not an object"}},
        ReplyCase{"action_items_of_another_type_store_nothing",
                  R"([{"topic_title": "Fine"}, {"topic_title": "T", "action_items": "call Bob"}])",
                  false,
                  {},
                  {},
                  {"Error processing log group: \"action_items\" of reply element 2 is a string, not a list"}},
        ReplyCase{"priority_not_text_fails_before_saving",
                  R"([{"topic_title": "T", "action_items": [{"task": "x", "priority": 3}]}])",
                  false,
                  {},
                  {},
                  {"Error processing log group: "}},
        ReplyCase{"due_date_not_text_fails",
                  R"([{"topic_title": "T", "action_items": [{"task": "x", "due_date": 20250304}]}])",
                  false,
                  {},
                  {},
                  {"Error processing log group: "}},
        ReplyCase{"element_not_an_object",
                  R"(["just words"])",
                  false,
                  {},
                  {},
                  {"Error processing log group: reply element 1 is a string, not an object"}}),
    [](const auto& row) { return std::string(row.param.name); });

// Replies no prompt asks for, from a confused or hostile service: bounded, or refused as a failed group, never a
// crash.
TEST_F(GroupProcessing, RunawayRepliesAreBoundedOrRefusedWhole) {
    // nested(3) gives "[[[]]]", valid JSON of any depth wanted.
    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // Builds "Item 0" to "Item 599", with a comma before each but the first.
    std::string many_items;
    for (int i = 0; i < 600; ++i)
        many_items += std::string(i ? "," : "") + R"({"task": "Item )" + std::to_string(i) + "\"}";
    // Longer than the 500 characters that a stored title is expected to keep.
    const std::string long_title(700, 'T');
    // Ten levels pass and a hundred thousand do not, whether they are the reply itself or sit in a
    // field nobody reads. In the last case tasks and actions share one limit of 500: the first
    // topic takes 1 and its items the other 499, so 101 items and the topic "Cut" are dropped.
    const struct {
        const char* name;
        std::string reply;
        bool processed;
        std::size_t tasks;
        std::size_t actions;
        const char* report;
    } cases[] = {
        {"ten_levels", R"([{"topic_title": "Deep", "extra": )" + nested(10) + "}]", true, 1, 0, nullptr},
        {"hundred_thousand_levels", nested(100000), false, 0, 0, "nests deeper than 64 levels"},
        {"hundred_thousand_levels_inside_a_topic", R"([{"topic_title": "Deep", "extra": )" + nested(100000) + "}]",
         false, 0, 0, "nests deeper than 64 levels"},
        {"six_hundred_items",
         R"([{"topic_title": ")" + long_title + R"(", "action_items": [)" + many_items + "]}, {\"topic_title\": \"Cut\"}]",
         true, 1, 499, "only the first 500 are kept"},
    };
    // Stored once for all cases; the loop resets these rows instead of adding new ones.
    const auto logs = morning_group();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChatScript script({chat_reply(c.reply)});
        server.respond_with(script.responder());
        make_processor();
        {
            SQLite::Database db((folder / "ozmi.db").string(), SQLite::OPEN_READWRITE);
            // Clears what the previous case left, so that the counts below belong to this case
            // alone.
            db.exec("DELETE FROM tasks; DELETE FROM actions; UPDATE speech_log SET ai_processed = 0");
        }
        EXPECT_EQ(process(logs), c.processed);
        const auto tasks = database->get_all_tasks();
        EXPECT_EQ(tasks.size(), c.tasks);
        EXPECT_EQ(actions_oldest_first().size(), c.actions);
        if (c.report) {
            EXPECT_TRUE(messages.has_containing(c.report));
        }
        // Applies to the 700-character title only; "Deep" is short and must not be compared with
        // the cut one.
        if (!tasks.empty() && tasks.front().title.size() > 100) {
            EXPECT_EQ(tasks.front().title, std::string(500, 'T'));
        }
        // Otherwise a report from this case could satisfy the check of a later one.
        messages.clear();
    }
}

// The number of attempts counts requests that reach the fixture's own server, so it is 0 when the
// settings point elsewhere.
struct FailureCase {
    const char* name;
    std::vector<FakeHttpServer::Response> answers;
    bool service_gone;
    std::size_t attempts;
    bool processed;
    std::string report;
};

// Test names in CTest show the case's name rather than its bytes.
void PrintTo(const FailureCase& row, std::ostream* out) {
    *out << row.name;
}

class ServiceFailure : public GroupProcessing, public ::testing::WithParamInterface<FailureCase> {};

// A failure must store no task, leave the utterance unprocessed and report the cause followed by a
// trace. The one case that recovers ends early, after its success message.
TEST_P(ServiceFailure, SavesNothingAndLeavesTheUtterancesForLater) {
    const FailureCase& c = GetParam();
    ChatScript script(c.answers);
    server.respond_with(script.responder());
    if (c.service_gone) {
        std::string base;
        {
            // This server lives only for the inner block. Its address outlives it, which gives a
            // well-formed URL where nothing answers any more.
            FakeHttpServer gone;
            base = gone.base_url();
        }
        use_settings(TEST_API_KEY, base + "/v1");
    }
    AIProcessorParts options = fast_options();
    // Far below the 1000 ms that the "time_out" answer takes, so each attempt runs out of time
    // while the test stays short.
    options.chat.total_timeout = 300ms;
    make_processor(options);

    EXPECT_EQ(process(morning_group()), c.processed);

    EXPECT_EQ(chat_requests().size(), c.attempts);
    EXPECT_EQ(is_processed(first_id), c.processed);
    if (c.processed) {
        EXPECT_TRUE(messages.has("Successfully processed group: 1 task(s) and 0 action(s) created from 2 log(s)"));
        return;
    }
    EXPECT_TRUE(database->get_all_tasks().empty());
    EXPECT_TRUE(messages.has_containing("Error processing log group: " + c.report))
        << ::testing::PrintToString(messages.all());
    // The trace follows as a message of its own.
    const auto trace = messages.after("Error processing log group: ");
    // Ends the test if no message follows the error, as the next line reads the optional's value.
    ASSERT_TRUE(trace.has_value());
    EXPECT_FALSE(trace->empty());
}

// A 401 is final after one attempt, since repeating a refused key cannot help. A 429, a 500 and a
// timeout are tried again, up to 3 requests in all; the script repeats its last answer, so one
// entry covers the three. After a 429 the second answer succeeds, hence 2 attempts.
INSTANTIATE_TEST_SUITE_P(
    Failures, ServiceFailure,
    ::testing::Values(
        FailureCase{"unreachable", {chat_reply("[]")}, true, 0, false, "chat service could not be reached"},
        FailureCase{"bad_key",
                    {chat_error(401, "Incorrect API key provided: sk-tes***t42.", "invalid_api_key")},
                    false,
                    1,
                    false,
                    "chat service answered HTTP 401 (invalid_api_key): Incorrect API key provided"},
        FailureCase{
            "rate_limited_then_answered",
            {chat_error(429, "Rate limit reached", "rate_limit_exceeded"), chat_reply(R"([{"topic_title": "Late"}])")},
            false,
            2,
            true,
            ""},
        FailureCase{"server_error",
                    {chat_error(500, "The server had an error")},
                    false,
                    3,
                    false,
                    "chat service answered HTTP 500: The server had an error (after 3 attempts)"},
        FailureCase{"time_out",
                    {FakeHttpServer::Response(200, "application/json", "{}", 1000ms)},
                    false,
                    3,
                    false,
                    "chat service did not answer in time"}),
    [](const auto& row) { return std::string(row.param.name); });

// The missing key is reported once, when the processor is made. After that each entry point must
// return quietly: no result, no scheduler, no further message and no request.
TEST_F(GroupProcessing, WithoutAKeyNothingIsProcessed) {
    ChatScript script({chat_reply("[]")});
    // The service would answer if asked, so the empty request list at the end shows that the
    // processor held back.
    server.respond_with(script.responder());
    use_settings("", server.base_url() + "/v1");
    make_processor();
    const auto logs = morning_group();

    EXPECT_FALSE(processor->is_available());
    ASSERT_EQ(messages.all().size(), 1u);
    EXPECT_THAT(messages.all()[0], HasSubstr("API key"));
    EXPECT_FALSE(process(logs));
    EXPECT_EQ(processor->process_logs_for_scheduled_time("2025-03-04 12:00:00"), 0);
    EXPECT_EQ(processor->check_and_process_missed_runs(), 0);
    processor->start_scheduler();
    processor->start_missed_run_check();
    processor->log_schedule_info();
    EXPECT_FALSE(processor->scheduler_running());
    // Still the one message from the start: none of the calls above may repeat it.
    EXPECT_EQ(messages.all().size(), 1u);
    EXPECT_TRUE(chat_requests().empty());
}

// The check that the key is not shown happens in the fixture's TearDown, which searches the
// messages and the log file.
TEST_F(GroupProcessing, UnusableKeyIsReportedWithoutShowingIt) {
    // The test key remains the first part of this longer one, so the search in TearDown would also
    // find the longer key if it were quoted.
    use_settings(std::string(TEST_API_KEY) + " copied with a blank", server.base_url() + "/v1");
    make_processor();
    EXPECT_FALSE(processor->is_available());
    ASSERT_EQ(messages.all().size(), 1u);
    EXPECT_THAT(messages.all()[0], ::testing::StartsWith("Error initializing OpenAI client: "));
}

// A compatible server may offer other models only: the chat_model setting is the one asked for.
TEST_F(GroupProcessing, AsksForTheModelTheSettingNames) {
    // Starts from the current settings to keep the key and the server address from SetUp;
    // use_settings() would start from defaults.
    Settings settings = config().settings();
    settings.chat_model = "qwen2.5-7b-instruct";
    config().set_settings(settings);
    // One fixed answer needs no queue, so a plain responder does. An empty array counts as
    // success, which is why process() returns true.
    server.respond_with([](const auto&) { return chat_reply("[]"); });
    make_processor();

    EXPECT_TRUE(process(morning_group()));

    ASSERT_EQ(chat_requests().size(), 1u);
    EXPECT_EQ(json::parse(chat_requests()[0].body).at("model"), "qwen2.5-7b-instruct");
}

} // namespace
} // namespace ozmi::test
