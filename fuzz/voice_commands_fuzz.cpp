// Recognised speech through the wake-word command layer: normalisation, the distance to the wake word and the
// command rules.

#include "dictation/voice_commands.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = ozmi::fuzz::as_text(data, size);

    const ozmi::NormalizedText normalized = ozmi::normalize_text(text);
    for (const std::string& token : normalized.tokens) {
        if (token.empty() || std::any_of(token.begin(), token.end(), [](char c) { return c == ' '; }))
            std::abort();
    }
    (void)ozmi::detect_command(text);

    // The distance of the input's two halves, both ways round: a metric is symmetric and never exceeds the longer
    // text's length in characters. The program only measures single words, so the halves are kept to a length
    // whose quadratic cost stays far below the time limit per input.
    constexpr std::size_t LONGEST_HALF = 2048;
    const std::string_view head = text.substr(0, std::min(text.size(), 2 * LONGEST_HALF));
    const std::string_view first = head.substr(0, head.size() / 2);
    const std::string_view second = head.substr(head.size() / 2);
    const int distance = ozmi::_levenshtein(first, second);
    if (distance != ozmi::_levenshtein(second, first) || distance < 0 ||
        static_cast<std::size_t>(distance) > std::max(first.size(), second.size()))
        std::abort();
    if (ozmi::_levenshtein(first, first) != 0)
        std::abort();
    return 0;
}
