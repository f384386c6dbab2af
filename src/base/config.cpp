/*
 * Holds the process-wide settings behind one mutex; getters return copies, so a later change does
 * not alter what a caller already has.
 */
#include "base/config.h"

namespace ozmi {

void Config::set_speech_key(std::string key) {
    std::lock_guard lock(mutex_);
    settings_.speech_key = std::move(key);
}

std::string Config::get_speech_key() const {
    std::lock_guard lock(mutex_);
    return settings_.speech_key;
}

void Config::set_settings(Settings settings) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
}

Settings Config::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

Config& config() {
    // Built on first use, which C++ guards against threads arriving together.
    static Config holder;
    return holder;
}

void set_speech_key(std::string key) { config().set_speech_key(std::move(key)); }

std::string get_speech_key() { return config().get_speech_key(); }

} // namespace ozmi
