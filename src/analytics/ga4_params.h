#pragma once

#include "analytics/event_properties.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ozmi {

// GA4's documented collection limits. A request that breaks them is still answered 2xx, but the event (or the
// parameter) is silently not recorded, so they are applied before sending.
inline constexpr std::size_t GA4_MAX_NAME_LENGTH = 40;
inline constexpr std::size_t GA4_MAX_VALUE_LENGTH = 100;
inline constexpr std::size_t GA4_MAX_PARAMS = 25;

// The first {max_characters} characters of UTF-8 {text}; a character is never cut in two.
std::string cut_to_characters(std::string_view text, std::size_t max_characters);

// The event's properties as GA4 event parameters: a leading "$" removed from each name (GA4 names hold only
// letters, digits and underscores), names and string values cut to GA4's lengths, at most GA4_MAX_PARAMS of
// them, first ones kept. Names that were empty or became empty are left out.
nlohmann::ordered_json ga4_params(const EventProperties& properties);

} // namespace ozmi
