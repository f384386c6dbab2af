/*
 * Builds the speech service that listens through a transcription server and reads aloud with the
 * cloud voice. Settings are turned once into recognizer options and default speech settings, which
 * the service keeps for its lifetime. Each recognizer or synthesizer it makes combines the
 * caller's configuration with those defaults, so later changes to the settings need a new service.
 */
#include "speech/transcription_speech_service.h"

#include "base/settings.h"
#include "speech/audio_input.h"
#include "speech/audio_output.h"
#include "speech/azure_speech_service.h"
#include "speech/azure_synthesizer.h"
#include "speech/speech_engine.h"

namespace ozmi::speech {
namespace {

class TranscriptionSpeechService final : public SpeechService {
public:
    TranscriptionSpeechService(TranscriptionOptions options, SpeechConfig defaults,
                               TranscriptionRecognizer::Report report)
        : options_(std::move(options)), defaults_(std::move(defaults)), report_(std::move(report)) {}

    std::unique_ptr<Recognizer> create_recognizer(const SpeechConfig& config) override {
        const std::string& device = config.audio_input.empty() ? defaults_.audio_input : config.audio_input;
        // Options and report are copied, not moved: a recognizer serves one listening period, so
        // this method has to work again for the next.
        return std::make_unique<TranscriptionRecognizer>(options_, microphone_input(device), report_);
    }

    // Reading aloud stays with the cloud speech service's voice, which needs its own key.
    std::unique_ptr<Synthesizer> create_synthesizer(const SpeechConfig& config) override {
        return cloud_synthesizer(config, defaults_);
    }

private:
    TranscriptionOptions options_;
    SpeechConfig defaults_;
    TranscriptionRecognizer::Report report_;
};

} // namespace

std::unique_ptr<Synthesizer> cloud_synthesizer(const SpeechConfig& config, const SpeechConfig& defaults) {
    // Works on a copy, and each field falls back on its own: a configuration with a key but no
    // endpoint keeps its key and takes the default endpoint.
    SpeechConfig effective = config;
    if (effective.subscription_key.empty())
        effective.subscription_key = defaults.subscription_key;
    if (effective.synthesis_endpoint.empty())
        effective.synthesis_endpoint = defaults.synthesis_endpoint;
    if (effective.subscription_key.empty())
        throw SpeechError("Reading aloud with tts_engine = azure needs the speech key (speech_key)");
    return std::make_unique<AzureSynthesizer>(effective, speaker_output());
}

TranscriptionOptions transcription_options_from(const Settings& settings) {
    TranscriptionOptions options;
    options.url = transcription_url_of(settings);
    options.key = transcription_key_of(settings);
    // Assigning an empty setting would wipe out the default the struct already holds, so the model
    // name is given again here. An empty language may pass, since it means detection.
    options.model = settings.transcription_model.empty() ? "whisper-1" : settings.transcription_model;
    options.language = settings.transcription_language;
    return options;
}

std::unique_ptr<SpeechService> make_transcription_speech_service(const Settings& settings,
                                                                 TranscriptionRecognizer::Report report) {
    return std::make_unique<TranscriptionSpeechService>(transcription_options_from(settings),
                                                        speech_config_from(settings), std::move(report));
}

} // namespace ozmi::speech
