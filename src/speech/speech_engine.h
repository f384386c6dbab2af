#pragma once

#include "speech/speech_service.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ozmi {
struct Settings;
}

// Which recognition engine the settings call for, and the speech service that provides it.
namespace ozmi::speech {

enum class SpeechEngine {
    // The cloud speech service's streaming recognizer, with speech_key.
    Azure,
    // A service that transcribes one recorded utterance per request, with api_key or none on this machine.
    Transcription,
};

struct EngineChoice {
    // None when the settings allow no engine.
    std::optional<SpeechEngine> engine;
    // Then: the setting to fill in first, the error for the log, and what to tell the user.
    std::string setting;
    std::string error;
    std::string message;
};

// speech_engine names the engine; left empty, Azure when a speech key is set, else the transcription engine when
// an API key is set. Chosen by name, the transcription engine needs no key for an address on this machine.
// {settings_file} is named in the message for the user.
EngineChoice choose_speech_engine(const Settings& settings, const std::filesystem::path& settings_file);

// Where the transcription engine sends its requests.
std::string transcription_url_of(const Settings& settings);

// The speech service of a running Ozmi with {engine}. {report} takes what the live log should show that is no
// recognition event.
std::unique_ptr<SpeechService> make_speech_service(const Settings& settings, SpeechEngine engine,
                                                   std::function<void(const std::string& message)> report);

} // namespace ozmi::speech
