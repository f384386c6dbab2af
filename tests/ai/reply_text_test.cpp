/*
 * Compares outgoing prompt text byte for byte and takes incoming replies through the steps that
 * turn them into stored topics. A raw reply goes to clean_reply, then to parse_reply_list, and the
 * JSON list from there to read_topics or map_reply; the tests try these steps singly and, for the
 * shipped prompt, as one chain. The tests share no state: each builds its own input, and the
 * prompt is read anew for each test that needs it. The JSON library serves as the yardstick for
 * the hand-written utterance list.
 */
#include "ai/prompt_builder.h"
#include "ai/reply_mapping.h"
#include "ai/reply_parser.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <stdexcept>

namespace ozmi {
namespace {

using nlohmann::json;

TEST(UtteranceList, KeepsKeyOrderIndentationAndEscapesEverythingOutsideAscii) {
    const std::vector<SpeechRecord> logs = {
        {1, "Caf\xC3\xA9 \"order\"\\", "Slack, Chrome", "2025-03-04 09:15:02.123456"},
        {2, "Ship it \xF0\x9F\x9A\x80", "", "2025-03-04 10:00:00"},
    };
    EXPECT_EQ(build_utterance_list(logs), R"([
  {
    "speech_text": "Caf\u00e9 \"order\"\\",
    "application_name": "Slack, Chrome",
    "timestamp": "2025-03-04 09:15:02.123456"
  },
  {
    "speech_text": "Ship it \ud83d\ude80",
    "application_name": "",
    "timestamp": "2025-03-04 10:00:00"
  }
])");
}

// The list is written by hand for speed; it must come out exactly as the JSON library writes it with ASCII output.
TEST(UtteranceList, WritesWhatTheJsonLibraryWrites) {
    std::string controls;
    // Bytes 1 to 31 are the ones JSON forbids unescaped in a string. NUL is left to a text of its
    // own below.
    for (char c = 1; c < 0x20; ++c)
        controls += c;
    controls += '\x7F';
    // The NUL text needs its length given, 3 + 1 + 6 = 10, or it would end at the NUL. The text
    // after it holds one character each of two, three and four bytes, then U+10FFFF, the last code
    // point there is.
    const std::vector<std::string> texts = {"plain / slash \"quoted\" back\\slash",
                                            controls,
                                            std::string("nul\0inside", 10),
                                            "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
                                            "",
                                            "   "};
    std::vector<SpeechRecord> logs;
    // The ordered kind keeps keys as inserted. Plain json sorts them, which would put
    // application_name before speech_text and fail the comparison.
    nlohmann::ordered_json expected = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        logs.push_back({static_cast<std::int64_t>(i), texts[i], i % 2 ? "Slack, Chrome" : "", "2025-03-04 10:00:00"});
        expected.push_back({{"speech_text", texts[i]},
                            {"application_name", logs.back().application_name},
                            {"timestamp", "2025-03-04 10:00:00"}});
    }
    EXPECT_EQ(build_utterance_list(logs), expected.dump(2, ' ', true));
    EXPECT_EQ(build_utterance_list({}), nlohmann::ordered_json::array().dump(2, ' ', true));
}

// The texts hold, in turn, a byte that UTF-8 never uses, a lead byte followed by a plain
// character, a sequence cut short, an overlong form, an encoded surrogate, another cut sequence
// and stray continuation bytes. The library's default handler would throw on them; with its
// replace handler as the measure, the number of replacement characters must agree as well as their
// presence.
TEST(UtteranceList, BrokenUtf8BecomesReplacementCharactersInsteadOfFailing) {
    for (const std::string text :
         {"ab\xFF", "a\xC3\x28z", "x\xE2\x82", "\xC0\xAF", "\xED\xA0\x80!", "\xF0\x9F\x98", "\x80\x80"}) {
        nlohmann::ordered_json expected = nlohmann::ordered_json::array();
        expected.push_back({{"speech_text", text}, {"application_name", ""}, {"timestamp", "t"}});
        EXPECT_EQ(build_utterance_list({{1, text, "", "t"}}),
                  expected.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace))
            << ::testing::PrintToString(text);
    }
}

TEST(UserMessage, LabelsAndIndentationAreExact) {
    // Only the clock readings go into the interval text, so the dates can stay empty. An end at
    // hour 0 reads 12:00 AM.
    const std::string interval = build_interval_text(LocalDateTime{{}, 21, 0, 0}, LocalDateTime{{}, 0, 0, 0});
    EXPECT_EQ(interval, "09:00 PM to 12:00 AM");
    // Only the first line of the list is indented by the message; its other lines keep the
    // indentation they came with. The message ends with twelve spaces after the last line break,
    // and they count.
    EXPECT_EQ(build_user_message("[\n  {}\n]", interval), "\n"
                                                          "            User dectations:\n"
                                                          "            [\n  {}\n]\n"
                                                          "\n"
                                                          "            time_interval:\n"
                                                          "            09:00 PM to 12:00 AM\n"
                                                          "            ");
}

struct CleaningCase {
    const char* name;
    const char* reply;
    const char* cleaned;
};

// Test names in CTest show the case's name rather than its bytes.
void PrintTo(const CleaningCase& row, std::ostream* out) {
    *out << row.name;
}

class ReplyCleaning : public ::testing::TestWithParam<CleaningCase> {};

TEST_P(ReplyCleaning, RemovesWhiteSpaceAndFenceLinesOnly) {
    EXPECT_EQ(clean_reply(GetParam().reply), GetParam().cleaned);
}

// Fences go only when the reply, its outer white space aside, begins with one; after leading prose
// they stay, and finding the list is left to the parser. A closing fence may be missing. A reply
// that is only a fence becomes empty, which parse_reply_list then refuses with a parse error.
INSTANTIATE_TEST_SUITE_P(Replies, ReplyCleaning,
                         ::testing::Values(CleaningCase{"plain", "  [1]\n\t", "[1]"},
                                           CleaningCase{"json_fence", "```json\n[1,\n2]\n```", "[1,\n2]"},
                                           CleaningCase{"bare_fence_trailing_blank", "\n```\n[1]\n```  \n", "[1]"},
                                           CleaningCase{"fence_never_closed", "```json\n[1]", "[1]"},
                                           CleaningCase{"prose_first_keeps_fences", "Here:\n```json\n[1]\n```",
                                                        "Here:\n```json\n[1]\n```"},
                                           CleaningCase{"only_a_fence", "```", ""}),
                         [](const auto& row) { return std::string(row.param.name); });

struct ListCase {
    const char* name;
    const char* reply;
    // JSON text, compared as a parsed value, so spacing and key order do not matter.
    const char* expected;
};

// Test names in CTest show the case's name rather than its bytes.
void PrintTo(const ListCase& row, std::ostream* out) {
    *out << row.name;
}

class ReplyList : public ::testing::TestWithParam<ListCase> {};

TEST_P(ReplyList, TakesTheSpanFromFirstOpeningToLastClosingBracket) {
    EXPECT_EQ(parse_reply_list(clean_reply(GetParam().reply)), json::parse(GetParam().expected));
}

// A reply that is not a list is wrapped into one: 42 becomes [42]. The bracket span is for replies
// with words around the JSON. Were it applied to object_holding_items, the first [ would be that
// of action_items, and the two tasks would come back without their topic.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyList,
    ::testing::Values(ListCase{"fenced", "```json\n[{\"topic_title\": \"A\"}]\n```", R"([{"topic_title": "A"}])"},
                      ListCase{"prose_around", "Sure! Here you go:\n[{\"a\": 1},\n {\"b\": 2}]\nHope that helps.",
                               R"([{"a": 1}, {"b": 2}])"},
                      ListCase{"bare_object", "{\"topic_title\": \"A\"}", R"([{"topic_title": "A"}])"},
                      // JSON as it stands is taken whole: the topic keeps its title and its actions.
                      ListCase{"object_holding_items",
                               R"({"topic_title": "A", "action_items": [{"task": "x"}, {"task": "y"}]})",
                               R"([{"topic_title": "A", "action_items": [{"task": "x"}, {"task": "y"}]}])"},
                      ListCase{"fenced_object_holding_items",
                               "```json\n{\"topic_title\": \"A\", \"action_items\": [{\"task\": \"x\"}]}\n```",
                               R"([{"topic_title": "A", "action_items": [{"task": "x"}]}])"},
                      ListCase{"empty_array", "[]", "[]"}, ListCase{"scalar", "42", "[42]"}),
    [](const auto& row) { return std::string(row.param.name); });

// The span runs from the first [ to the last ], so it covers both arrays and the words between
// them. That is no JSON, and the error is preferred to keeping one array and silently losing the
// other.
TEST(ReplyList, TwoArraysWithProseBetweenAreASyntaxError) {
    EXPECT_THROW(parse_reply_list("[{\"a\": 1}]\nand also\n[{\"b\": 2}]"), json::parse_error);
    EXPECT_THROW(parse_reply_list("no json here"), json::parse_error);
    EXPECT_THROW(parse_reply_list(""), json::parse_error);
}

// In the first text the span from the first { to the last } holds the nested object whole. In the
// last one that span would begin inside the first array and end inside the second, so neither it
// nor the full text parses.
TEST(ReplyValue, TakesTheOuterObjectOrTheWholeText) {
    EXPECT_EQ(parse_reply_value("Result: {\"a\": {\"b\": 1}} done"), json::parse(R"({"a": {"b": 1}})"));
    EXPECT_EQ(parse_reply_value("[]"), json::array());
    EXPECT_THROW(parse_reply_value("[{\"a\": 1}]\nand also\n[{\"b\": 2}]"), json::parse_error);
}

// Zero counts as no value in either number form. A container counts as soon as it holds an
// element, even if that element is itself 0 or null.
TEST(ReplyValue, GivesValueFollowsTruthiness) {
    for (const char* none : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
        EXPECT_FALSE(gives_value(json::parse(none))) << none;
    for (const char* some : {"true", "1", "-2.5", "\"x\"", "[0]", "{\"a\": null}"})
        EXPECT_TRUE(gives_value(json::parse(some))) << some;
}

// The first two characters take 2 + 4 = 6 bytes; a cut after two bytes would keep only the first.
// A limit beyond the end gives the whole text.
TEST(ReplyValue, FirstCharactersCountsCodePointsNotBytes) {
    EXPECT_EQ(first_characters("\xC3\xA9\xF0\x9F\x9A\x80xyz", 2), "\xC3\xA9\xF0\x9F\x9A\x80");
    EXPECT_EQ(first_characters("abc", 500), "abc");
    EXPECT_EQ(first_characters("abc", 0), "");
}

// ---------------------------------------------------------------------------------------------------------------
// Reading a parsed reply into the topics that will be stored

std::string items(int count) {
    // Gives a JSON array as text: items(2) is [{"task": "Item 0"},{"task": "Item 1"}], and
    // items(0) is an empty array.
    std::string list;
    for (int i = 0; i < count; ++i)
        list += std::string(i ? "," : "") + R"({"task": "Item )" + std::to_string(i) + "\"}";
    return "[" + list + "]";
}

// A task as "title | priority | category | due date", its actions as "title @ due date".
struct ReadTopicsCase {
    const char* name;
    std::string reply;
    std::vector<std::string> tasks;
    std::vector<std::string> activity_types;
    // Counted over all tasks, unlike first_actions.
    std::size_t actions;
    std::vector<std::string> first_actions; // of the first task, at most three
    // Whether read_topics reports that it left out part of the reply.
    bool cut;
};

std::ostream& operator<<(std::ostream& out, const ReadTopicsCase& c) { return out << c.name; }

class ReadTopics : public ::testing::TestWithParam<ReadTopicsCase> {};

TEST_P(ReadTopics, GivesEachTopicWithItsActionsInTheReplysOrder) {
    const ReadTopicsCase& c = GetParam();
    const ReplyTopics read = read_topics(json::parse(c.reply));
    std::vector<std::string> tasks;
    std::size_t actions = 0;
    for (const TaskDraft& task : read.tasks) {
        tasks.push_back(task.title + " | " + task.priority + " | " + task.category + " | " +
                        task.due_date.value_or("-"));
        actions += task.actions.size();
    }
    EXPECT_EQ(tasks, c.tasks);
    EXPECT_EQ(read.activity_types, c.activity_types);
    EXPECT_EQ(actions, c.actions);
    std::vector<std::string> first_actions;
    // The check for no tasks comes first because tasks[0] does not exist for an empty reply.
    for (std::size_t i = 0; !read.tasks.empty() && i < std::min<std::size_t>(3, read.tasks[0].actions.size()); ++i) {
        const ActionDraft& action = read.tasks[0].actions[i];
        first_actions.push_back(action.title + " @ " + action.due_date.value_or("-"));
    }
    EXPECT_EQ(first_actions, c.first_actions);
    EXPECT_EQ(read.cut, c.cut);
}

// The topic takes its priority and due date from its first action: "HIGH" is stored as high, and
// Friday serves both. The text "None" counts as no date, and an assignee goes in brackets before
// the task. "title" and "category" stand in for the newer-style keys; without either, the category
// is General, the priority medium and the activity active_work. At the bound, one topic with 499
// actions stays whole; of 600 actions the first 499 stay, and the topic after them is dropped.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReadTopics,
    ::testing::Values(
        ReadTopicsCase{"nothing_to_note", "[]", {}, {}, 0, {}, false},
        ReadTopicsCase{"first_item_speaks_for_the_topic",
                       R"([{"topic_title": "Launch", "summary": "s", "primary_app_context": "Slack",
                            "activity_type": "planning",
                            "action_items": [{"task": "Book room", "priority": "HIGH", "due_date": "Friday"},
                                             {"task": "Send", "assignee_context": "Anna", "priority": "low",
                                              "due_date": "None"}]},
                           {"title": "Old", "category": "Home"}])",
                       {"Launch | high | Slack | Friday", "Old | medium | Home | -"},
                       {"planning", "active_work"},
                       2,
                       {"Book room @ Friday", "[Anna] Send @ -"},
                       false},
        ReadTopicsCase{"stray_empty_elements_are_skipped",
                       R"([null, false, 0, {"topic_title": "Kept"}, ""])",
                       {"Kept | medium | General | -"},
                       {"active_work"},
                       0,
                       {},
                       false},
        ReadTopicsCase{"exactly_the_bound_is_kept_whole",
                       R"([{"topic_title": "Many", "action_items": )" + items(499) + "}]",
                       {"Many | medium | General | -"},
                       {"active_work"},
                       499,
                       {"Item 0 @ -", "Item 1 @ -", "Item 2 @ -"},
                       false},
        ReadTopicsCase{"past_the_bound_the_rest_is_cut",
                       R"([{"topic_title": "Many", "action_items": )" + items(600) + R"(}, {"topic_title": "Lost"}])",
                       {"Many | medium | General | -"},
                       {"active_work"},
                       499,
                       {"Item 0 @ -", "Item 1 @ -", "Item 2 @ -"},
                       true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ReadTopicsRefusal, NamesTheFirstElementThatCannotBeRead) {
    // Elements and action items are numbered from 1 in the messages. A single bad element refuses
    // the reply, even when the one before it is fine.
    const struct {
        const char* reply;
        const char* message;
    } cases[] = {
        {R"({"topic_title": "T"})", "the reply is a object, not a list"},
        {R"([{"topic_title": "Fine"}, "just words"])", "reply element 2 is a string, not an object"},
        {R"([{"topic_title": "T", "action_items": "call Bob"}])", "\"action_items\" of reply element 1 is a string"},
        {R"([{"topic_title": "T", "action_items": [{"task": "x"}, 7]}])",
         "action item 2 of reply element 1 is a number"},
        {R"([{"topic_title": "T", "action_items": [{"task": "x", "priority": 3}]}])",
         "\"priority\" of action item 1 of reply element 1 is a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // Written out instead of EXPECT_THROW because the text of the error is checked too.
        // ADD_FAILURE is reached only if nothing was thrown.
        try {
            read_topics(json::parse(c.reply));
            ADD_FAILURE() << "the reply was read";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// The shipped prompt shows the model what to answer; each of its examples must come through the parsers and the
// mapping as the prompt means it, so that the prompt and the reading of replies cannot drift apart.
class ShippedPrompt : public ::testing::Test {
protected:
    // The lines from one that is just "[" to the next that is just "]": the prompt's example of a whole answer.
    static std::string example_answer(const std::string& prompt) {
        const std::size_t open = prompt.find("\n[\n");
        const std::size_t close = prompt.find("\n]\n", open);
        if (open == std::string::npos || close == std::string::npos)
            return {};
        // Both positions are those of the line breaks before the brackets. Starting one later
        // drops the first break, and the length close - open + 1 reaches just past the closing
        // bracket: with breaks at 1 and 5, characters 2 to 6 are taken.
        return prompt.substr(open + 1, close - open + 1);
    }

    std::string prompt = test::read_file(OZMI_SHIPPED_PROMPT);
};

TEST_F(ShippedPrompt, ItsExampleAnswerMapsToOneTopicWithItsAction) {
    const std::string answer = example_answer(prompt);
    ASSERT_FALSE(answer.empty()) << "the prompt shows no example answer";
    const json example = json::parse(answer).at(0);
    const json item = example.at("action_items").at(0);

    const std::vector<MappedTopic> topics = map_reply(parse_reply_list(clean_reply(answer)));
    ASSERT_EQ(topics.size(), 1u);
    const TaskDraft& task = topics[0].task;
    EXPECT_EQ(task.title, example.at("topic_title"));
    EXPECT_EQ(task.description, example.at("summary"));
    EXPECT_EQ(task.category, example.at("primary_app_context"));
    EXPECT_EQ(topics[0].activity_type, example.at("activity_type"));
    ASSERT_EQ(task.actions.size(), 1u);
    // Only the end is compared, since an assignee is put in brackets before the task, as in
    // "[Anna] Send".
    EXPECT_TRUE(task.actions[0].title.ends_with(item.at("task").get<std::string>()));
    EXPECT_EQ(task.actions[0].due_date, item.at("due_date").get<std::string>());
    // Every key the example shows is one the mapping reads.
    for (const auto& [key, value] : example.items())
        EXPECT_TRUE(key == "topic_title" || key == "summary" || key == "primary_app_context" ||
                    key == "activity_type" || key == "action_items")
            << key;
    for (const auto& [key, value] : item.items())
        EXPECT_TRUE(key == "task" || key == "assignee_context" || key == "priority" || key == "due_date") << key;
}

TEST_F(ShippedPrompt, ItsAnswersForNothingMapToNothing) {
    // The prompt's words for "nothing to note" and for a topic without actions.
    ASSERT_NE(prompt.find("answer with []"), std::string::npos);
    ASSERT_NE(prompt.find("\"action_items\": []"), std::string::npos);
    EXPECT_TRUE(map_reply(parse_reply_list(clean_reply("[]"))).empty());
    // An empty action list does not drop the topic: it still becomes a task, with no actions.
    const auto topics = map_reply(parse_reply_list(clean_reply(R"([{"topic_title": "Idea", "action_items": []}])")));
    ASSERT_EQ(topics.size(), 1u);
    EXPECT_TRUE(topics[0].task.actions.empty());
}

} // namespace
} // namespace ozmi
