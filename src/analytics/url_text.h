#pragma once

#include <string>
#include <string_view>

namespace ozmi {

// {text} with every byte outside the unreserved set of RFC 3986 written as %XX, for query and form values.
std::string percent_encode(std::string_view text);

// {base} and {path} joined by exactly one "/".
std::string join_url(std::string_view base, std::string_view path);

} // namespace ozmi
