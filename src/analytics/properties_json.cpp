/*
 * Turns a set of event properties into one JSON object, and a single JSON value back into a
 * property.
 */
#include "analytics/properties_json.h"

namespace ozmi {

nlohmann::ordered_json properties_to_json(const EventProperties& properties) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [key, value] : properties)
        std::visit([&, &name = key](const auto& v) { object[name] = v; }, value);
    return object;
}

PropertyValue json_to_property(const nlohmann::ordered_json& value) {
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_boolean())
        return value.get<bool>();
    // Asked before is_number, which is true for integers too: 3 stays an integer, while 3.0 goes
    // on to double.
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number())
        return value.get<double>();
    return value.dump();
}

} // namespace ozmi
