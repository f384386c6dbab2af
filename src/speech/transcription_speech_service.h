#pragma once

#include "speech/speech_service.h"
#include "speech/transcription_recognizer.h"

#include <functional>
#include <memory>
#include <string>

namespace ozmi {
struct Settings;
}

namespace ozmi::speech {

// The transcription engine's settings: address, key, model and language.
TranscriptionOptions transcription_options_from(const Settings& settings);

// The cloud speech service's voice for reading aloud, with {config}'s key and address, else {defaults}'. Throws
// SpeechError when neither has a key.
std::unique_ptr<Synthesizer> cloud_synthesizer(const SpeechConfig& config, const SpeechConfig& defaults);

// Recognizers on the microphone the engine's configuration names, sending each utterance to the transcription
// service; the synthesizer is the cloud speech service's voice, available only with the speech key. {report}
// takes the recognizers' messages for the live log.
std::unique_ptr<SpeechService> make_transcription_speech_service(const Settings& settings,
                                                                 TranscriptionRecognizer::Report report);

} // namespace ozmi::speech
