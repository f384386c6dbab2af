#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ozmi {

using PropertyValue = std::variant<std::string, std::int64_t, double, bool>;

// The properties of one usage event. Keys keep the order in which they were first set, because the services show
// them in the order received and a reader of a raw event expects the event's own keys first.
class EventProperties {
public:
    using Item = std::pair<std::string, PropertyValue>;

    EventProperties() = default;
    EventProperties(std::initializer_list<Item> items);

    // Replaces the value of an existing key where it stands; a new key goes to the end.
    void set(std::string_view key, PropertyValue value);
    void set(std::string_view key, const char* value) { set(key, PropertyValue(std::string(value))); }
    void set(std::string_view key, int value) { set(key, PropertyValue(std::int64_t{value})); }

    // The value of {key}, or nullptr.
    const PropertyValue* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    std::vector<Item>::const_iterator begin() const { return items_.begin(); }
    std::vector<Item>::const_iterator end() const { return items_.end(); }

private:
    std::vector<Item> items_;
};

} // namespace ozmi
