#pragma once

#include "ai/local_date_time.h"
#include "store/records.h"

#include <string>
#include <string_view>
#include <vector>

namespace ozmi {

// The system message when the prompt file cannot be read.
inline constexpr std::string_view FALLBACK_SYSTEM_PROMPT =
    "You are a helpful assistant that extracts structured task information from speech logs.";

// The group's utterances as a JSON array, in the order given: one object per utterance with "speech_text",
// "application_name" and "timestamp" in that order, two blanks of indentation per level, and every character
// outside ASCII as a \u escape (a surrogate pair beyond the basic plane). Bytes that are not UTF-8 are sent as
// U+FFFD rather than failing the group.
std::string build_utterance_list(const std::vector<SpeechRecord>& logs);

// "09:00 AM to 12:00 PM": the clock times only.
std::string build_interval_text(const LocalDateTime& start, const LocalDateTime& end);

// The user message around the utterance list and the interval text. The model's instructions refer to its two
// labels, misspelling included, so they must not change.
std::string build_user_message(std::string_view utterance_list, std::string_view interval_text);

} // namespace ozmi
