#pragma once

#include "store/records.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ozmi {

// Bounds on what one reply may store: a runaway answer must not flood the notes window.
inline constexpr std::size_t MAX_NOTES_PER_REPLY = 500;
inline constexpr std::size_t MAX_TITLE_CHARACTERS = 500;

// One topic of the assistant's reply as it will be stored, with the activity type that only the progress message
// shows.
struct MappedTopic {
    TaskDraft task;
    std::string activity_type;
};

// Maps every element of a parsed reply list to its task and actions, or throws std::invalid_argument naming the
// first element that cannot be mapped, so that nothing of a half-readable reply is stored. Values that carry
// nothing (null, false, zero, an empty text, list or object) read as absent: a stray null element is skipped, and an
// "action_items" of such a value means no actions. Content of a type that cannot be read as what its field means
// fails the reply.
// Titles are cut to MAX_TITLE_CHARACTERS characters.
std::vector<MappedTopic> map_reply(const nlohmann::json& replies);

// Keeps the first MAX_NOTES_PER_REPLY tasks and actions together, in the reply's order; true when any were dropped.
bool keep_first_notes(std::vector<MappedTopic>& topics);

} // namespace ozmi
