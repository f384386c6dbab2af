/*
 * Works on UTF-8 text by code point rather than by byte: input is decoded first, splitting and
 * trimming share one white-space test, and the characters they keep are encoded again.
 */
#include "dictation/text_words.h"

#include "platform/utf8.h"

namespace ozmi {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t count_characters(std::string_view text) {
    return decode_utf8(text).size();
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (const char32_t c : decode_utf8(text)) {
        if (is_white_space(c)) {
            // A leading blank or a run of blanks finds the word empty here, so no empty words are
            // stored.
            if (!word.empty())
                words.push_back(std::move(word));
            // A moved-from string has unspecified contents, so it must be emptied before reuse.
            word.clear();
        } else {
            word += encode_utf8(c);
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

std::string trim_white_space(std::string_view text) {
    const auto code_points = decode_utf8(text);
    std::size_t begin = 0, end = code_points.size();
    while (begin < end && is_white_space(code_points[begin]))
        ++begin;
    // For all-blank text begin has already reached end, so this loop stops at once and the result
    // is empty.
    while (end > begin && is_white_space(code_points[end - 1]))
        --end;
    std::string result;
    for (std::size_t i = begin; i < end; ++i)
        result += encode_utf8(code_points[i]);
    return result;
}

} // namespace ozmi
