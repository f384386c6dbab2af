#pragma once

#include "base/settings.h"

#include <mutex>
#include <string>

namespace ozmi {

// The process-wide settings holder. Start-up fills it once, before any subsystem that reads it exists.
class Config {
public:
    // The speech key of the settings: the holder keeps it there alone.
    void set_speech_key(std::string key);
    // Empty when never set.
    std::string get_speech_key() const;

    void set_settings(Settings settings);
    Settings settings() const;

private:
    mutable std::mutex mutex_;
    Settings settings_;
};

Config& config();

void set_speech_key(std::string key);
std::string get_speech_key();

} // namespace ozmi
