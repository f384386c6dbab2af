#pragma once

#include <string_view>

namespace ozmi {

// The C locale's white space, spelled out so that the user's locale cannot change what counts as blank.
inline constexpr std::string_view WHITE_SPACE = " \t\n\v\f\r";

// {text} without leading and trailing white space.
constexpr std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(WHITE_SPACE);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(WHITE_SPACE);
    return text.substr(first, last - first + 1);
}

} // namespace ozmi
