#pragma once

#include "store/records.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace ozmi {

// The reply without white space at its ends and, when it opens a fenced block, without the fence lines.
std::string clean_reply(std::string_view reply);

// How deep a reply's arrays and objects may nest. Replies describe topics and their items; anything deeper is not
// an answer to our prompt, and refusing it keeps every later reading of the value shallow.
inline constexpr int MAX_REPLY_DEPTH = 64;

// The cleaned reply's JSON as a list: an array as it is, any other value as a list of one. A reply that is not JSON
// as a whole is read from its first "[" to its last "]", or whole when it holds no such span. Throws
// nlohmann::json::parse_error on a syntax error, and std::invalid_argument for a reply nesting deeper than
// MAX_REPLY_DEPTH.
nlohmann::json parse_reply_list(std::string_view cleaned);

// The cleaned reply's JSON from its first "{" to its last "}", or the whole text when it holds no such span,
// unchanged. Throws as parse_reply_list does.
nlohmann::json parse_reply_value(std::string_view cleaned);

// Whether a reply field counts as given: not null, false, zero, or an empty text, array or object.
bool gives_value(const nlohmann::json& value);

// The first {count} characters (code points, not bytes) of UTF-8 {text}.
std::string first_characters(std::string_view text, std::size_t count);

// What one reply says, read whole before anything of it is stored.
struct ReplyTopics {
    // One task per topic, in the reply's order, each with its actions.
    std::vector<TaskDraft> tasks;
    // The activity type of each task, which only the progress message shows.
    std::vector<std::string> activity_types;
    // More than MAX_NOTES_PER_REPLY tasks and actions together were given: only the first of them are in {tasks}.
    bool cut = false;
};

// The topics of a parsed reply list, as map_reply reads them and bounded as keep_first_notes bounds them. Throws
// std::invalid_argument naming the first element that cannot be read, so that nothing of a half-readable reply is
// stored.
ReplyTopics read_topics(const nlohmann::json& replies);

} // namespace ozmi
