#pragma once

// Text as the program handles it: UTF-8 everywhere, with the few operations every layer needs, so that one rule
// of what is blank or what "the same letters" means holds throughout.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ozmi {

// --- UTF-8 ---

// The length (1 to 4) of the valid UTF-8 sequence that starts at {at}, with its code point in {code_point};
// 0 when none starts there: a stray or missing continuation byte, an overlong form, a surrogate, or a value past
// U+10FFFF.
std::size_t decode_utf8_at(std::string_view text, std::size_t at, char32_t& code_point);

bool is_valid_utf8(std::string_view text);

// The code points of UTF-8 text. A byte that does not start a valid sequence stands for U+FFFD.
std::u32string decode_utf8(std::string_view text);

// The UTF-8 form of {code_point}, appended to {out}.
void append_utf8(std::string& out, char32_t code_point);

// The UTF-8 form of {code_point}.
std::string encode_utf8(char32_t code_point);

// The UTF-8 form of {code_points}.
std::string encode_utf8(std::u32string_view code_points);

// Paths as UTF-8 text. Settings and environment values are UTF-8, while a path made from or turned into a
// narrow string uses the ANSI code page on Windows, which cannot hold every user's name.
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_of(const std::filesystem::path& path);

// --- White space ---

// The C locale's white space, spelled out so that the user's locale cannot change what counts as blank.
inline constexpr std::string_view ASCII_WHITE_SPACE = " \t\n\v\f\r";

// White space as Unicode defines it: the ASCII blanks and line ends, the information separators, no-break and
// typographic spaces, the line and paragraph separators.
bool is_unicode_white_space(char32_t code_point);

// {text} without leading and trailing ASCII white space. For protocol and file texts, whose blanks are ASCII.
constexpr std::string_view trim_ascii(std::string_view text) {
    const auto first = text.find_first_not_of(ASCII_WHITE_SPACE);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(ASCII_WHITE_SPACE);
    return text.substr(first, last - first + 1);
}

// {text} without leading and trailing Unicode white space. For what people said or wrote, where a no-break or
// ideographic space is as blank as any other.
std::string_view trim_unicode(std::string_view text);
std::u32string_view trim_unicode(std::u32string_view code_points);

// The runs of characters that are not Unicode white space, in order.
std::vector<std::string> split_words(std::string_view text);
std::vector<std::string> split_words(std::u32string_view code_points);
// The same as views into {code_points}, which must outlive them.
std::vector<std::u32string_view> word_views(std::u32string_view code_points);

// The number of Unicode characters of UTF-8 {text}; an invalid byte counts as one.
std::size_t count_characters(std::string_view text);

// --- Letter case (ASCII only: the texts compared are keys, names and protocol words) ---

constexpr char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string lower_ascii(std::string_view text);
std::string upper_ascii(std::string_view text);

bool equals_ignoring_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix);

} // namespace ozmi
