#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ozmi {

// White space as Unicode defines it (the ASCII blanks and line ends, the information separators, no-break and
// typographic spaces, the line and paragraph separators).
bool is_white_space(char32_t code_point);

// The number of Unicode characters of UTF-8 {text}.
std::size_t count_characters(std::string_view text);

// The runs of non-white-space characters of {text}, in order.
std::vector<std::string> split_words(std::string_view text);

// {text} without leading and trailing white space.
std::string trim_white_space(std::string_view text);

} // namespace ozmi
