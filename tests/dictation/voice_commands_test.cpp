/*
 * Checks the steps of turning dictated text into a voice command against tables of inputs and
 * expected results: text cleaning and splitting, edit distance, wake word matching and the choice
 * of command. The cleaning and command tables feed parameterised tests, so each row runs and is
 * reported under its own name. The distance and wake word tables are looped over inside a single
 * test, which goes on after a mismatch and prints the inputs that failed.
 */
#include "dictation/voice_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ozmi {
namespace {

using ::testing::ElementsAreArray;

// The name becomes the last part of the gtest name, so it must be unique in its table and use only
// letters, digits and underscores.
struct NormalizeCase {
    const char* name;
    std::string text;
    std::string cleaned;
    std::vector<std::string> tokens;
};

class NormalizeText : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeText, KeepsOnlyAsciiLettersAndWhiteSpaceInLowerCase) {
    const auto& [name, text, cleaned, tokens] = GetParam();
    const NormalizedText result = normalize_text(text);
    // The cleaned text keeps one blank for each dropped character, so "Ozmi, press" has two blanks
    // after ozmi, one from the comma and one from the space. The tokens show that such runs leave
    // no empty entries.
    EXPECT_EQ(result.cleaned, cleaned);
    EXPECT_THAT(result.tokens, ElementsAreArray(tokens));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeText,
    ::testing::Values(
        NormalizeCase{"punctuation", "Ozmi, press enter.", "ozmi  press enter ", {"ozmi", "press", "enter"}},
        NormalizeCase{
            "apostrophe_and_digits", "Ozmi, what's 2 plus 2", "ozmi  what s   plus  ", {"ozmi", "what", "s", "plus"}},
        // Each non-ASCII character becomes exactly one blank, whatever its length in bytes.
        NormalizeCase{"non_ascii_letters", "Café Ωmega", "caf   mega", {"caf", "mega"}},
        NormalizeCase{"line_ends_kept", "Scroll\nDOWN\tnow", "scroll\ndown\tnow", {"scroll", "down", "now"}},
        NormalizeCase{"nothing_left", "42 - !?", "       ", {}}, NormalizeCase{"empty", "", "", {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Levenshtein, MatchesTheEditDistanceWhicheverTextIsLonger) {
    const struct {
        std::string a, b;
        int distance;
    } cases[] = {
        {"", "", 0},         {"", "abc", 3},         {"abc", "", 3},       {"ozmi", "ozmi", 0},
        {"osmi", "ozmi", 1}, {"ozma", "ozmi", 1},    {"oz", "ozmi", 2},    {"mi", "ozmi", 2},
        {"ozzy", "ozmi", 2}, {"zoom", "ozmi", 3},    {"ozone", "ozmi", 3}, {"kitten", "sitting", 3},
        {"flaw", "lawn", 2}, {"abcdef", "azced", 3}, {"ä", "a", 1},        {"日本", "日本語", 1},
    };
    // Distance is symmetric, so both argument orders are checked. The last two rows pin counting
    // by character: in UTF-8 bytes, 日本 and 日本語 would be 3 apart instead of 1.
    for (const auto& [a, b, distance] : cases) {
        EXPECT_EQ(_levenshtein(a, b), distance) << a << " / " << b;
        EXPECT_EQ(_levenshtein(b, a), distance) << b << " / " << a;
    }
}

// Two edits is the limit: "mi" needs two insertions and passes, while "zoom" and "i" are three
// edits away and fail. "OZMI" would be four edits off if case counted.
TEST(WakeWord, AcceptsTokensWithinTwoEditsIgnoringCase) {
    for (const char* token : {"ozmi", "OZMI", "Ozmi", "osmi", "ozma", "oz", "mi", "ozzy", "ozmia", "zmi"})
        EXPECT_TRUE(is_wake_word(token)) << token;
    for (const char* token : {"zoom", "ozone", "enter", "hello", "cosmic", "", "i", "x"})
        EXPECT_FALSE(is_wake_word(token)) << token;
}

struct DetectCase {
    const char* name;
    std::string text;
    std::optional<DetectedCommand> command;
};

class DetectCommand : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectCommand, FirstMatchingRuleWins) {
    const auto& [name, text, command] = GetParam();
    EXPECT_EQ(detect_command(text), command) << text;
}

const DetectedCommand ENTER{"enter", {}};
// The sentences name no number, so the amount of 600 is the rule's own, the same in both
// directions.
const DetectedCommand SCROLL_UP{"scroll_up", {{"amount", 600}}};
const DetectedCommand SCROLL_DOWN{"scroll_down", {{"amount", 600}}};
const DetectedCommand SPEAK{"speak_selection", {}};

// Rows that fit two rules fix their order: "read this and press enter" must give enter, and "up
// and down" must give up. The wake word may also come after the command, as in "enter, osmi".
INSTANTIATE_TEST_SUITE_P(Cases, DetectCommand,
                         ::testing::Values(DetectCase{"press_enter", "Ozmi, press enter.", ENTER},
                                           DetectCase{"near_wake_word", "mi press enter", ENTER},
                                           DetectCase{"wake_word_after_command", "enter, osmi", ENTER},
                                           DetectCase{"no_wake_word", "Enter the room", std::nullopt},
                                           DetectCase{"far_wake_word", "zoom enter", std::nullopt},
                                           DetectCase{"ozone_is_not_it", "ozone scroll up", std::nullopt},
                                           DetectCase{"scroll_without_direction", "Ozmi scroll", std::nullopt},
                                           DetectCase{"scroll_up", "Ozmi, scroll up!", SCROLL_UP},
                                           DetectCase{"scroll_down", "ozma scroll down", SCROLL_DOWN},
                                           DetectCase{"up_rule_first", "Ozmi scroll up and down", SCROLL_UP},
                                           DetectCase{"enter_rule_first", "Ozmi read this and press enter", ENTER},
                                           DetectCase{"read_selection", "Ozmi read the selection", SPEAK},
                                           DetectCase{"speak_text", "Ozmi, speak text", SPEAK},
                                           DetectCase{"read_selected", "ozmi read selected", SPEAK},
                                           DetectCase{"read_without_object", "Ozmi read", std::nullopt},
                                           DetectCase{"object_without_verb", "Ozmi this text", std::nullopt},
                                           DetectCase{"whole_tokens_only", "Ozmi entering", std::nullopt},
                                           DetectCase{"digits_break_words", "Ozmi, what's 2 plus 2", std::nullopt},
                                           DetectCase{"punctuation_splits", "Ozmi:scroll-down", SCROLL_DOWN},
                                           DetectCase{"empty", "", std::nullopt}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
} // namespace ozmi
