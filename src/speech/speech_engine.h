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
    // Ozmi's own speech server on this machine's CPU: no key, no word leaves the machine.
    Local,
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
// an API key is set, else the local engine. Chosen by name, the transcription engine needs no key for an address on this machine.
// {settings_file} is named in the message for the user.
EngineChoice choose_speech_engine(const Settings& settings, const std::filesystem::path& settings_file);

// Where the transcription engine sends its requests.
std::string transcription_url_of(const Settings& settings);

// The API key for the transcription service, which goes only to the service it belongs to: empty unless the
// transcription address is on openai_base_url's host, port and scheme. A server on this machine never gets it.
std::string transcription_key_of(const Settings& settings);

// The engine's name and model for the live log: "local (onnx-community/whisper-base)", say.
std::string describe_engine(const Settings& settings, SpeechEngine engine);

// The speech service of a running Ozmi with {engine}. {report} takes what the live log should show that is no
// recognition event.
std::unique_ptr<SpeechService> make_speech_service(const Settings& settings, SpeechEngine engine,
                                                   std::function<void(const std::string& message)> report);

} // namespace ozmi::speech
