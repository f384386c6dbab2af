#pragma once

#include "speech/audio_input.h"
#include "speech/speech_service.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

class QThread;

namespace ozmi::speech {

class RecognitionSession;

struct RecognizerOptions {
    // For the WebSocket upgrade of one connection attempt.
    std::chrono::milliseconds connect_timeout{10000};
    // How long stop waits for the service to end the turn; a service that never answers must not hang stop.
    std::chrono::milliseconds stop_timeout{5000};
    // How long the closing handshake may take before the socket is dropped.
    std::chrono::milliseconds close_timeout{1000};
    // Connection attempts in a row, without a phrase in between, before recognition is canceled.
    int max_connection_attempts = 5;
    // The wait before each further attempt; the last value repeats.
    std::vector<std::chrono::milliseconds> retry_delays{std::chrono::milliseconds(0), std::chrono::milliseconds(250),
                                                        std::chrono::milliseconds(500),
                                                        std::chrono::milliseconds(1000)};
    // Audio kept for replay after a reconnection. A service that confirms nothing for this long has stalled.
    std::chrono::seconds replay_limit{60};
    // A microphone that delivers nothing for this long is treated as lost.
    std::chrono::milliseconds audio_stall_timeout{3000};
};

// Continuous recognition over the service's WebSocket protocol. The socket and the microphone live on a thread
// of their own, which also calls the handlers. A connection the service ends by itself is replaced silently,
// replaying the audio not yet covered by a final phrase; only fatal conditions reach the engine as Canceled.
// One listening period per object: after stop or a cancellation, make a new one.
class AzureRecognizer final : public Recognizer {
public:
    AzureRecognizer(SpeechConfig config, AudioInputFactory audio, RecognizerOptions options = {});
    ~AzureRecognizer() override;

    AzureRecognizer(const AzureRecognizer&) = delete;
    AzureRecognizer& operator=(const AzureRecognizer&) = delete;

    void on_recognized(Handler handler) override;
    void on_canceled(Handler handler) override;

    // Returns once the microphone runs and the first connection attempt has been answered; a refusal by the
    // service arrives afterwards as Canceled. Throws SpeechError for a missing microphone or a bad endpoint.
    void start_continuous_recognition() override;
    // Sends the end of the audio, waits for the service to end the turn (bounded by stop_timeout), closes the
    // connection and joins the thread. Never throws because the service is silent.
    void stop_continuous_recognition() override;

private:
    void _shut_down();

    SpeechConfig config_;
    AudioInputFactory audio_;
    RecognizerOptions options_;
    Handler recognized_;
    Handler canceled_;

    std::mutex lifecycle_;
    bool started_ = false;
    std::unique_ptr<QThread> thread_;
    RecognitionSession* session_ = nullptr;
};

} // namespace ozmi::speech
