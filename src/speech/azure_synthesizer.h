#pragma once

#include "speech/http_synthesizer.h"

#include <chrono>

namespace ozmi::speech {

struct SynthesizerOptions {
    std::string voice = "en-US-AvaMultilingualNeural";
    // A WAV file, so the sample rate travels with the audio.
    std::string output_format = "riff-24khz-16bit-mono-pcm";
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds total_timeout{20000};
    // The audio of one request, held in memory whole. Far above the 1 MiB of the other services' replies: at 48 KB
    // a second, 1 MiB would end reading aloud after some 20 s; 16 MiB is nearly six minutes.
    std::size_t max_audio_bytes = 16 * 1024 * 1024;
};

// Read-aloud through the cloud speech service's text-to-speech REST API.
class AzureSynthesizer final : public HttpSynthesizer {
public:
    AzureSynthesizer(SpeechConfig config, std::unique_ptr<AudioOutput> output, SynthesizerOptions options = {});
    ~AzureSynthesizer() override;

private:
    void _check() const override;
    net::HttpRequest _request(const std::string& text, const std::atomic<bool>* cancel) override;
    std::string _describe(long status) const override;

    SpeechConfig config_;
    SynthesizerOptions options_;
    std::string url_;
};

// The SSML document for {text} in {voice}, with the text's markup characters escaped.
std::string synthesis_ssml(const std::string& text, const std::string& voice, const std::string& language);

} // namespace ozmi::speech
