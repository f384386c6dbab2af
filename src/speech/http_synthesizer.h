#pragma once

#include "net/http_client.h"
#include "speech/audio_output.h"
#include "speech/speech_service.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace ozmi::speech {

// Read-aloud by a service that answers a text with a WAV file. Requests run one after another on a thread of the
// synthesizer's own, and their audio plays in the same order. A service is a subclass that makes the request.
class HttpSynthesizer : public Synthesizer {
public:
    // Abandons queued requests, aborts the one in flight and joins the thread. A subclass calls finish() first, so
    // that the thread never runs a request of a half-destroyed object.
    ~HttpSynthesizer() override;

    HttpSynthesizer(const HttpSynthesizer&) = delete;
    HttpSynthesizer& operator=(const HttpSynthesizer&) = delete;

    void speak_text_async(const std::string& text, ErrorHandler on_error, StartHandler on_started = {}) final;

protected:
    explicit HttpSynthesizer(std::unique_ptr<AudioOutput> output);

    // Starts the thread; the subclass's constructor calls it last.
    void begin();
    void finish();

    // Throws SpeechError when no request can be made at all, at the moment the text is handed over.
    virtual void _check() const {}
    // The request for {text}, on the synthesizer's thread; {cancel} aborts it. Throws SpeechError when it cannot
    // be made now.
    virtual net::HttpRequest _request(const std::string& text, const std::atomic<bool>* cancel) = 0;
    // Why an answer with {status} brought no audio, for the user.
    virtual std::string _describe(long status) const;

private:
    struct Job {
        std::string text;
        ErrorHandler on_error;
        StartHandler on_started;
    };

    void _run();
    void _speak(const Job& job);

    std::unique_ptr<AudioOutput> output_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::atomic<bool> closing_{false};
    std::thread worker_;
};

} // namespace ozmi::speech
