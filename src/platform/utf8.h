#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ozmi {

// The length (1 to 4) of the valid UTF-8 sequence that starts at {at}, with its code point in {code_point};
// 0 when none starts there: a stray or missing continuation byte, an overlong form, a surrogate, or a value past
// U+10FFFF.
std::size_t decode_utf8_at(std::string_view text, std::size_t at, char32_t& code_point);

bool is_valid_utf8(std::string_view text);

// The code points of UTF-8 text. A byte that does not start a valid sequence stands for U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view text);

// The UTF-8 form of {code_point}.
std::string encode_utf8(char32_t code_point);

} // namespace ozmi
