#include "ai/reply_mapping.h"
#include "base/text.h"

#include "ai/reply_parser.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

namespace ozmi {

namespace {

using nlohmann::json;

constexpr const char* UNTITLED = "Untitled Task";

// A field as the store gets it: texts as they are, any other JSON value in its JSON form.
std::string text_of(const json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// The field's value when it carries one; absent keys and empty values alike give nothing.
const json* given(const json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() || !gives_value(*found) ? nullptr : &*found;
}

// "{key}" when it gives a value, else the value of "{fallback_key}", else {absent} when that key is missing. A
// fallback of null gives nothing.
std::optional<std::string> text_with_fallback(const json& object, const char* key, const char* fallback_key,
                                              const char* absent) {
    if (const json* value = given(object, key))
        return text_of(*value);
    const auto fallback = object.find(fallback_key);
    if (fallback == object.end())
        return absent;
    if (fallback->is_null())
        return std::nullopt;
    return text_of(*fallback);
}

std::string ordinal_name(const char* what, std::size_t index) {
    return std::string(what) + " " + std::to_string(index + 1);
}

[[noreturn]] void refuse(const std::string& where, const json& value, const char* wanted) {
    throw std::invalid_argument(where + " is a " + value.type_name() + ", not " + wanted);
}

// The due date as written, or nothing; "null" and "none" in any case mean none. An empty text stays empty.
std::optional<std::string> due_date_of(const json& item, const std::string& where) {
    const auto found = item.find("due_date");
    if (found == item.end() || found->is_null())
        return std::nullopt;
    if (found->is_string()) {
        const std::string text = found->get<std::string>();
        const std::string lower = lower_ascii(text);
        if (lower == "null" || lower == "none")
            return std::nullopt;
        return text;
    }
    if (!gives_value(*found))
        return std::nullopt;
    refuse("\"due_date\" of " + where, *found, "text");
}

std::string priority_of(const json& item, const std::string& where) {
    const json* value = given(item, "priority");
    if (!value)
        return "medium";
    if (!value->is_string())
        refuse("\"priority\" of " + where, *value, "text");
    const std::string priority = lower_ascii(value->get<std::string>());
    return priority == "high" || priority == "medium" || priority == "low" ? priority : "medium";
}

// The objects of "action_items", stray empty values left out.
std::vector<const json*> action_items_of(const json& topic, const std::string& where) {
    std::vector<const json*> items;
    const json* list = given(topic, "action_items");
    if (!list)
        return items;
    if (!list->is_array())
        refuse("\"action_items\" of " + where, *list, "a list");
    for (std::size_t index = 0; index < list->size(); ++index) {
        const json& item = (*list)[index];
        if (item.is_object())
            items.push_back(&item);
        else if (gives_value(item))
            refuse(ordinal_name("action item", index) + " of " + where, item, "an object");
    }
    return items;
}

MappedTopic map_topic(const json& topic, const std::string& where) {
    MappedTopic mapped;
    TaskDraft& task = mapped.task;
    // A title of null reads as no title at all: the topic is still worth keeping.
    task.title = first_characters(text_with_fallback(topic, "topic_title", "title", UNTITLED).value_or(UNTITLED),
                                  MAX_TITLE_CHARACTERS);
    task.description = text_with_fallback(topic, "summary", "description", "").value_or("");
    task.category = text_with_fallback(topic, "primary_app_context", "category", "General").value_or("");
    const auto activity = topic.find("activity_type");
    mapped.activity_type = activity == topic.end() ? "active_work" : text_of(*activity);

    const std::vector<const json*> items = action_items_of(topic, where);
    for (std::size_t index = 0; index < items.size(); ++index) {
        const json& item = *items[index];
        const std::string item_where = ordinal_name("action item", index) + " of " + where;
        std::optional<std::string> due_date = due_date_of(item, item_where);
        if (index == 0) {
            // The most important item comes first and speaks for the whole topic.
            task.priority = priority_of(item, item_where);
            if (due_date && !due_date->empty())
                task.due_date = due_date;
        }
        std::string text = text_with_fallback(item, "task", "title", "").value_or("");
        if (const json* assignee = given(item, "assignee_context"); assignee && text_of(*assignee) != "Me")
            text = "[" + text_of(*assignee) + "] " + text;
        if (!text.empty())
            task.actions.push_back(ActionDraft{first_characters(text, MAX_TITLE_CHARACTERS), std::move(due_date)});
    }
    return mapped;
}

} // namespace

std::vector<MappedTopic> map_reply(const json& replies) {
    std::vector<MappedTopic> topics;
    if (!replies.is_array())
        refuse("the reply", replies, "a list");
    for (std::size_t index = 0; index < replies.size(); ++index) {
        const json& topic = replies[index];
        const std::string where = ordinal_name("reply element", index);
        if (topic.is_object())
            topics.push_back(map_topic(topic, where));
        else if (gives_value(topic))
            refuse(where, topic, "an object");
    }
    return topics;
}

bool keep_first_notes(std::vector<MappedTopic>& topics) {
    std::size_t room = MAX_NOTES_PER_REPLY;
    for (std::size_t index = 0; index < topics.size(); ++index) {
        if (room == 0) {
            topics.resize(index);
            return true;
        }
        --room;
        std::vector<ActionDraft>& actions = topics[index].task.actions;
        if (actions.size() > room) {
            actions.resize(room);
            topics.resize(index + 1);
            return true;
        }
        room -= actions.size();
    }
    return false;
}

} // namespace ozmi
