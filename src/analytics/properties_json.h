#pragma once

#include "analytics/event_properties.h"

#include <nlohmann/json.hpp>

namespace ozmi {

// The properties as one JSON object, keys in their order.
nlohmann::ordered_json properties_to_json(const EventProperties& properties);

// A JSON value as a property: strings, numbers and booleans as they are; anything else as its JSON text.
PropertyValue json_to_property(const nlohmann::ordered_json& value);

} // namespace ozmi
