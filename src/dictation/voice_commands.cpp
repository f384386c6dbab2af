/*
 * Turns an utterance into a command in three stages: the text is reduced to lower-case ASCII
 * words, one of them must lie close enough to the wake word by edit distance, and fixed keyword
 * rules are then tried in order. Only the presence of words counts, not their order or position.
 * The UTF-8 overloads decode and pass on to the code point ones.
 */
#include "dictation/voice_commands.h"

#include "base/text.h"

#include <algorithm>
#include <numeric>

namespace ozmi {

NormalizedText normalize_text(std::u32string_view code_points) {
    std::u32string cleaned;
    cleaned.reserve(code_points.size());
    // Digits, punctuation and accented letters turn into blanks and so split words: "Ozmi, don't"
    // gives "ozmi", "don" and "t".
    for (const char32_t c : code_points) {
        if ((c >= U'a' && c <= U'z') || is_unicode_white_space(c))
            cleaned += c;
        else if (c >= U'A' && c <= U'Z')
            cleaned += c - U'A' + U'a';
        else
            cleaned += U' ';
    }
    NormalizedText result;
    result.cleaned = encode_utf8(cleaned);
    result.tokens = split_words(cleaned);
    return result;
}

NormalizedText normalize_text(std::string_view text) {
    return normalize_text(decode_utf8(text));
}

int _levenshtein(std::string_view a, std::string_view b) {
    if (a == b)
        return 0;
    const std::u32string first = decode_utf8(a);
    const std::u32string second = decode_utf8(b);
    if (first.empty())
        return static_cast<int>(second.size());
    if (second.empty())
        return static_cast<int>(first.size());
    const std::u32string& longer = first.size() >= second.size() ? first : second;
    const std::u32string& shorter = first.size() >= second.size() ? second : first;

    std::vector<int> previous(shorter.size() + 1);
    std::vector<int> current(shorter.size() + 1);
    // Row zero: building the first j characters of the shorter text from nothing takes j
    // insertions.
    std::iota(previous.begin(), previous.end(), 0);
    for (std::size_t i = 0; i < longer.size(); ++i) {
        current[0] = static_cast<int>(i + 1);
        for (std::size_t j = 0; j < shorter.size(); ++j) {
            const int substitution = previous[j] + (longer[i] != shorter[j] ? 1 : 0);
            // The cheapest of dropping a character of the longer text, inserting one of the
            // shorter, or substituting, which is free when both match.
            current[j + 1] = std::min({previous[j + 1] + 1, current[j] + 1, substitution});
        }
        std::swap(previous, current);
    }
    // The last swap moved the finished row into previous.
    return previous.back();
}

bool is_wake_word(std::string_view token) {
    // Ordinary words can pass too: "omit" is at distance 2 from "ozmi", one deletion and one
    // insertion.
    return _levenshtein(lower_ascii(token), WAKE_WORD) <= WAKE_WORD_MAX_DISTANCE;
}

std::optional<DetectedCommand> detect_command(std::string_view text) {
    return detect_command(decode_utf8(text));
}

std::optional<DetectedCommand> detect_command(std::u32string_view code_points) {
    const std::vector<std::string> tokens = normalize_text(code_points).tokens;
    const auto has = [&](std::string_view word) {
        return std::find(tokens.begin(), tokens.end(), word) != tokens.end();
    };
    if (std::none_of(tokens.begin(), tokens.end(), [](const std::string& token) { return is_wake_word(token); }))
        return std::nullopt;

    // Tested first, so an utterance with both "enter" and "scroll up" gives "enter".
    if (has("enter"))
        return DetectedCommand{"enter", {}};
    if (has("scroll") && has("up"))
        return DetectedCommand{"scroll_up", {{"amount", SCROLL_AMOUNT}}};
    if (has("scroll") && has("down"))
        return DetectedCommand{"scroll_down", {{"amount", SCROLL_AMOUNT}}};
    if ((has("speak") || has("read")) && (has("selection") || has("selected") || has("this") || has("text")))
        return DetectedCommand{"speak_selection", {}};
    return std::nullopt;
}

} // namespace ozmi
