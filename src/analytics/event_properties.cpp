/*
 * Keeps the properties in a vector searched from the front, so a lookup is linear, insertion order
 * survives and each key occurs once.
 */
#include "analytics/event_properties.h"

#include <algorithm>

namespace ozmi {

EventProperties::EventProperties(std::initializer_list<Item> items) {
    for (const auto& [key, value] : items)
        set(key, value);
}

void EventProperties::set(std::string_view key, PropertyValue value) {
    const auto found = std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return item.first == key; });
    if (found != items_.end())
        found->second = std::move(value);
    else
        items_.emplace_back(std::string(key), std::move(value));
}

const PropertyValue* EventProperties::find(std::string_view key) const {
    const auto found = std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return item.first == key; });
    // The pointer aims into items_, so a later set that adds a key can leave it dangling.
    return found == items_.end() ? nullptr : &found->second;
}

} // namespace ozmi
