#pragma once

#include "shell/clock.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ozmi {

// Local time "YYYY-MM-DD HH:MM:SS.ffffff"; the point and the six digits are left out at an exact second, so
// that text order stays time order within a column.
std::string local_time_text_micro(std::chrono::system_clock::time_point when);

// Local time "YYYY-MM-DD HH:MM:SS".
std::string local_time_text_seconds(std::chrono::system_clock::time_point when);

// The one SQLite file that holds everything Ozmi keeps. A Database holds only the path: every operation opens
// its own connection, waits up to five seconds for another connection's lock and closes it on every path, so
// one object may be used from any thread. Operations never throw: a failure is logged with the operation's
// context and answered with the operation's failure value.
class Database {
public:
    // Creates the file and its tables when missing and upgrades an older file. Throws when the file cannot be
    // created or opened, or is not a database.
    explicit Database(std::string db_path = "ozmi.db", const Clock& clock = Clock::system());

    const std::string& db_path() const { return db_path_; }

    // Stores one utterance, trimmed, with the names of the open applications joined by ", " (no value for an
    // empty list). Blank text stores nothing.
    void save_speech(std::string_view speech_text, const std::vector<std::string>& application_names);
    // The same with the names already joined; the text is stored unchanged.
    void save_speech(std::string_view speech_text, std::string_view application_names);
    // The same with no names at all.
    void save_speech(std::string_view speech_text);

    // The stored text for {key}, or {default_value} when the key is missing or the read fails.
    std::optional<std::string> get_config(std::string_view key,
                                          std::optional<std::string> default_value = std::nullopt) const;

    // Stores {value} under {key}, replacing an earlier value. False on failure.
    bool set_config(std::string_view key, std::string_view value);

private:
    void create_schema();
    void insert_speech(std::string_view speech_text, std::optional<std::string_view> application_name);

    std::string db_path_;
    const Clock* clock_;
};

} // namespace ozmi
