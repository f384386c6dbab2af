/*
 * Turns the raw text of a model's reply into task drafts. The text is first stripped of blanks and
 * a surrounding code fence, then parsed as JSON, either as a list of topics or as a single value,
 * and a list is finally mapped, limited in size and split into tasks and activity types. Nesting
 * depth is checked before the parser runs. Unusable replies are reported by exceptions, not by
 * empty results.
 */
#include "ai/reply_parser.h"

#include "ai/reply_mapping.h"
#include "base/text.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ozmi {

namespace {

constexpr std::string_view FENCE = "```";

// Runs from the first {open} to the last {close}, both included, so "Here: [1, 2] done" gives "[1,
// 2]". The result is empty when either is missing or they stand in the wrong order.
std::string_view span_between(std::string_view text, char open, char close) {
    const auto first = text.find(open);
    const auto last = text.rfind(close);
    if (first == std::string_view::npos || last == std::string_view::npos || last < first)
        return {};
    return text.substr(first, last - first + 1);
}

// The deepest nesting of arrays and objects in {text}, brackets inside strings not counted.
int nesting_depth(std::string_view text) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    // Set for the one character after a backslash, so that an escaped quote does not end the
    // string and expose the brackets behind it.
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Counted on opening, so "[{}]" gives 2 and brackets that are never closed still
            // count.
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A closing bracket with no partner is ignored; a negative depth would make later
            // nesting look shallower than it is.
            --depth;
        }
    }
    return deepest;
}

// A depth of exactly MAX_REPLY_DEPTH still passes. The mapping may dump nested values, which
// recurses once per level, so this also bounds the stack used there.
void refuse_deep_nesting(std::string_view text) {
    if (nesting_depth(text) > MAX_REPLY_DEPTH)
        throw std::invalid_argument("the reply nests deeper than " + std::to_string(MAX_REPLY_DEPTH) + " levels");
}

// Without a span the whole text is parsed, so a bare value still works; text that is not JSON
// throws nlohmann::json::parse_error.
nlohmann::json parse_span_or_whole(std::string_view cleaned, char open, char close) {
    const std::string_view span = span_between(cleaned, open, close);
    return nlohmann::json::parse(span.empty() ? cleaned : span);
}

} // namespace

std::string clean_reply(std::string_view reply) {
    const std::string_view text = trim_ascii(reply);
    if (!text.starts_with(FENCE))
        return std::string(text);
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    std::size_t first = 0;
    std::size_t last = lines.size();
    if (lines.front().starts_with(FENCE))
        first = 1;
    // A reply that breaks off before its closing fence keeps its last line. The comparison stops a
    // lone fence line from being dropped twice; it gives an empty text.
    if (last > first && lines[last - 1].starts_with(FENCE))
        --last;
    std::string cleaned;
    for (std::size_t i = first; i < last; ++i) {
        if (i > first)
            cleaned += '\n';
        cleaned += lines[i];
    }
    return cleaned;
}

nlohmann::json parse_reply_list(std::string_view cleaned) {
    refuse_deep_nesting(cleaned);
    // A reply that is JSON as it stands is taken whole, so that one bare topic object keeps its own fields instead
    // of giving up its inner action list as the span between the brackets. Only a reply with prose around its
    // JSON needs the span.
    nlohmann::json value = nlohmann::json::parse(cleaned, nullptr, false);
    // The first attempt marks failure by a discarded value instead of throwing; this second one
    // throws.
    if (value.is_discarded())
        value = parse_span_or_whole(cleaned, '[', ']');
    if (value.is_array())
        return value;
    // A single topic object becomes a list of one, so callers always get an array.
    nlohmann::json list = nlohmann::json::array();
    list.push_back(std::move(value));
    return list;
}

// Here the span comes first, unlike in parse_reply_list: [{"a":1}] gives the inner object, not the
// array.
nlohmann::json parse_reply_value(std::string_view cleaned) {
    refuse_deep_nesting(cleaned);
    return parse_span_or_whole(cleaned, '{', '}');
}

// Judges by JSON type, not by wording: the texts "0" and "false" do give a value, while the number
// 0 and the boolean false do not.
bool gives_value(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
        return false;
    case nlohmann::json::value_t::boolean:
        return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        return value.get<double>() != 0.0;
    case nlohmann::json::value_t::string:
        return !value.get_ref<const std::string&>().empty();
    default:
        return !value.empty();
    }
}

// Counts UTF-8 code points and cuts only where one starts: two characters of "héllo" are "hé",
// three bytes.
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes belong to the character before them.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == count)
                return std::string(text.substr(0, i));
            ++seen;
        }
    }
    return std::string(text);
}

ReplyTopics read_topics(const nlohmann::json& replies) {
    // The whole reply is mapped before the limit applies, so an unreadable element fails it even
    // beyond the part that would be kept.
    std::vector<MappedTopic> topics = map_reply(replies);
    ReplyTopics read;
    read.cut = keep_first_notes(topics);
    read.tasks.reserve(topics.size());
    read.activity_types.reserve(topics.size());
    // Both lists grow together: the same index in each belongs to the same topic.
    for (MappedTopic& topic : topics) {
        read.tasks.push_back(std::move(topic.task));
        read.activity_types.push_back(std::move(topic.activity_type));
    }
    return read;
}

} // namespace ozmi
