/*
 * Turns an event's properties into a JSON object within GA4's limits, cutting text by UTF-8
 * characters rather than bytes.
 */
#include "analytics/ga4_params.h"

namespace ozmi {

std::string cut_to_characters(std::string_view text, std::size_t max_characters) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
        // Only a byte that starts a character counts, so with a limit of 2 "aéb" is cut at byte 3,
        // where "b" starts.
        if (!continuation && characters++ == max_characters)
            return std::string(text.substr(0, i));
    }
    return std::string(text);
}

nlohmann::ordered_json ga4_params(const EventProperties& properties) {
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    for (const auto& [key, value] : properties) {
        std::string_view name = key;
        if (name.starts_with('$'))
            name.remove_prefix(1);
        if (name.empty())
            continue;
        const std::string cut_name = cut_to_characters(name, GA4_MAX_NAME_LENGTH);
        // A full object still accepts a name it already holds: "$city" and "city" both become
        // "city", and the later value wins.
        if (params.size() >= GA4_MAX_PARAMS && !params.contains(cut_name))
            continue;
        std::visit(
            [&](const auto& v) {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
                    params[cut_name] = cut_to_characters(v, GA4_MAX_VALUE_LENGTH);
                else
                    params[cut_name] = v;
            },
            value);
    }
    return params;
}

} // namespace ozmi
