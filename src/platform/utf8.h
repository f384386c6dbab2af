#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ozmi {

// The code points of UTF-8 text. A byte that does not start a valid sequence stands for U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view text);

// The UTF-8 form of {code_point}.
std::string encode_utf8(char32_t code_point);

} // namespace ozmi
