/*
 * Builds Azure recognizers and synthesizers from a caller's configuration, filling its gaps from
 * defaults taken once from the settings. make_speech_service turns the settings into those
 * defaults; each create call then completes its own copy of the caller's configuration and hands
 * it to the new object together with a microphone or speaker. The defaults do not change after
 * construction.
 */
#include "speech/azure_speech_service.h"

#include "base/settings.h"
#include "speech/audio_input.h"
#include "speech/audio_output.h"
#include "speech/azure_recognizer.h"
#include "speech/azure_synthesizer.h"

namespace ozmi::speech {
namespace {

// What the engine's configuration leaves empty comes from the settings, then from the region's public
// endpoints. The key is the engine's alone: the service keeps no copy of it.
class AzureSpeechService final : public SpeechService {
public:
    explicit AzureSpeechService(SpeechConfig defaults) : defaults_(std::move(defaults)) {
        defaults_.subscription_key.clear();
    }

    std::unique_ptr<Recognizer> create_recognizer(const SpeechConfig& config) override {
        const SpeechConfig effective = _complete(config);
        // _complete does not supply a key, so a caller that passes none fails here, before a
        // microphone input is made.
        if (effective.subscription_key.empty())
            throw SpeechError("The speech key is not set");
        return std::make_unique<AzureRecognizer>(effective, microphone_input(effective.audio_input));
    }

    // A missing key does not stop this call; speak_text_async throws for it when something is to
    // be read.
    std::unique_ptr<Synthesizer> create_synthesizer(const SpeechConfig& config) override {
        return std::make_unique<AzureSynthesizer>(_complete(config), speaker_output());
    }

private:
    SpeechConfig _complete(const SpeechConfig& config) const {
        SpeechConfig out = config;
        if (out.recognition_endpoint.empty())
            out.recognition_endpoint = defaults_.recognition_endpoint;
        // Tested again because the default may be empty too. Only then does the region count:
        // westus gives a host that starts with westus.stt.
        if (out.recognition_endpoint.empty())
            out.recognition_endpoint = "wss://" + out.region +
                                       ".stt.speech.microsoft.com/speech/recognition/conversation/cognitiveservices/v1";
        // May stay empty even after this: AzureSynthesizer then builds the address from the region
        // itself.
        if (out.synthesis_endpoint.empty())
            out.synthesis_endpoint = defaults_.synthesis_endpoint;
        if (out.audio_input.empty())
            out.audio_input = defaults_.audio_input;
        return out;
    }

    SpeechConfig defaults_;
};

} // namespace

SpeechConfig speech_config_from(const Settings& settings) {
    SpeechConfig config;
    config.subscription_key = settings.speech_key;
    config.recognition_endpoint = settings.speech_endpoint;
    config.synthesis_endpoint = settings.tts_endpoint;
    config.audio_input = settings.audio_input;
    return config;
}

std::unique_ptr<SpeechService> make_speech_service(const Settings& settings) {
    return std::make_unique<AzureSpeechService>(speech_config_from(settings));
}

} // namespace ozmi::speech
