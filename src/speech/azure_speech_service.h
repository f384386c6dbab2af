#pragma once

#include "speech/speech_service.h"

#include <memory>

namespace ozmi {
struct Settings;
}

namespace ozmi::speech {

// The speech service of a running Ozmi: the cloud service's recognizer on the microphone and its text-to-speech
// voice on the default speaker, at the endpoints and on the device the settings name.
std::unique_ptr<SpeechService> make_speech_service(const Settings& settings);

// The configuration the engine shares between its recognizers and its synthesizer, from the settings.
SpeechConfig speech_config_from(const Settings& settings);

} // namespace ozmi::speech
