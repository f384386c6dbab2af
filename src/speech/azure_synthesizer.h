#pragma once

#include "speech/audio_output.h"
#include "speech/speech_service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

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

// Read-aloud through the service's text-to-speech REST API. Requests run one after another on a thread of the
// synthesizer's own, and their audio plays in the same order.
class AzureSynthesizer final : public Synthesizer {
public:
    AzureSynthesizer(SpeechConfig config, std::unique_ptr<AudioOutput> output, SynthesizerOptions options = {});
    // Abandons queued requests, aborts the one in flight and joins the thread.
    ~AzureSynthesizer() override;

    AzureSynthesizer(const AzureSynthesizer&) = delete;
    AzureSynthesizer& operator=(const AzureSynthesizer&) = delete;

    void speak_text_async(const std::string& text, ErrorHandler on_error, StartHandler on_started = {}) override;

private:
    struct Job {
        std::string ssml;
        ErrorHandler on_error;
        StartHandler on_started;
    };

    void _run();
    void _speak(const Job& job);

    SpeechConfig config_;
    std::unique_ptr<AudioOutput> output_;
    SynthesizerOptions options_;
    std::string url_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::atomic<bool> closing_{false};
    std::thread worker_;
};

// The SSML document for {text} in {voice}, with the text's markup characters escaped.
std::string synthesis_ssml(const std::string& text, const std::string& voice, const std::string& language);

} // namespace ozmi::speech
