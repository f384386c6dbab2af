#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The wake-word command layer's pure part: from an utterance to the command it asks for. Running a command is
// the engine's (speech_recognizer.h), since it needs the keyboard, the clipboard and the synthesizer.
namespace ozmi {

inline constexpr std::string_view WAKE_WORD = "ozmi";
inline constexpr int WAKE_WORD_MAX_DISTANCE = 2;
inline constexpr int SCROLL_AMOUNT = 600;

using CommandArguments = std::map<std::string, int>;

struct DetectedCommand {
    std::string name;
    CommandArguments arguments;

    bool operator==(const DetectedCommand&) const = default;
};

struct NormalizedText {
    // Every character that is neither an ASCII letter nor white space made a blank, then lower-cased.
    std::string cleaned;
    // The cleaned text's words, in order.
    std::vector<std::string> tokens;
};

NormalizedText normalize_text(std::string_view text);
NormalizedText normalize_text(std::u32string_view code_points);

// The Levenshtein distance of {a} and {b} in Unicode characters; memory grows with the shorter text only.
int _levenshtein(std::string_view a, std::string_view b);

// Whether {token} is within the accepted distance of the wake word, ignoring case.
bool is_wake_word(std::string_view token);

// The command an utterance asks for, or none; the first rule that matches wins.
std::optional<DetectedCommand> detect_command(std::string_view text);
std::optional<DetectedCommand> detect_command(std::u32string_view code_points);

} // namespace ozmi
