#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ozmi {

// The reply without white space at its ends and, when it opens a fenced block, without the fence lines.
std::string clean_reply(std::string_view reply);

// How deep a reply's arrays and objects may nest. Replies describe topics and their items; anything deeper is not
// an answer to our prompt, and refusing it keeps every later reading of the value shallow.
inline constexpr int MAX_REPLY_DEPTH = 64;

// The cleaned reply's JSON as a list: an array as it is, any other value as a list of one. A reply that is not JSON
// as a whole is read from its first "[" to its last "]", or whole when it holds no such span. Throws
// nlohmann::json::parse_error on a syntax error.
nlohmann::json parse_reply_list(std::string_view cleaned);

// The cleaned reply's JSON from its first "{" to its last "}", or the whole text when it holds no such span,
// unchanged. Throws as parse_reply_list does.
nlohmann::json parse_reply_value(std::string_view cleaned);

// Whether a reply field counts as given: not null, false, zero, or an empty text, array or object.
bool gives_value(const nlohmann::json& value);

// The first {count} characters (code points, not bytes) of UTF-8 {text}.
std::string first_characters(std::string_view text, std::size_t count);

} // namespace ozmi
