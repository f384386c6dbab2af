#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

// What the dictation engine asks of the cloud speech service: continuous recognition from the microphone and
// speaking a text aloud. The real client and the tests' scripted fake both stand behind these interfaces.
namespace ozmi::speech {

// A failure of the service or of the audio devices. Its text is shown to the user and never holds the key.
class SpeechError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SpeechConfig {
    std::string subscription_key;
    std::string region = "eastus";
    std::string recognition_language = "en-US";
    // Where to connect; empty for the region's public endpoints.
    std::string recognition_endpoint;
    std::string synthesis_endpoint;
    // Device id of the microphone; empty for the system's default.
    std::string audio_input;
};

enum class ResultReason { RecognizedSpeech, NoMatch, Canceled };

// "ResultReason.Canceled" and the like: the form in which the engine reports a reason to the user.
std::string to_string(ResultReason reason);

struct RecognitionResult {
    ResultReason reason = ResultReason::NoMatch;
    // What was recognised; empty for no-match results.
    std::string text;
    // For a cancellation: why, in the service's or the client's words (never the key).
    std::string error_details;
    // For a cancellation: the service refused the key (HTTP 401 or 403), so the key or its region is wrong.
    bool key_refused = false;
};

class Recognizer {
public:
    using Handler = std::function<void(const RecognitionResult& result)>;

    virtual ~Recognizer() = default;

    // Set before starting. The handlers are called from the client's own thread, one event at a time and in
    // the order the service delivered them; they must return quickly (the engine queues the work).
    virtual void on_recognized(Handler handler) = 0;
    virtual void on_canceled(Handler handler) = 0;

    // Each returns once the service has started or stopped; throws SpeechError when it cannot.
    virtual void start_continuous_recognition() = 0;
    virtual void stop_continuous_recognition() = 0;
};

class Synthesizer {
public:
    using ErrorHandler = std::function<void(const std::string& error)>;
    using StartHandler = std::function<void()>;

    virtual ~Synthesizer() = default;

    // Starts speaking {text} with the default voice and returns at once. Throws SpeechError when the request
    // cannot be made. Its outcome comes later, from any thread: {on_started} once the audio has gone to the
    // speaker, or {on_error} when the request failed; a playback failure after the start goes to {on_error} too.
    // A request abandoned because the synthesizer is going away reports neither.
    virtual void speak_text_async(const std::string& text, ErrorHandler on_error, StartHandler on_started = {}) = 0;
};

// Makes recognizers and synthesizers for one configuration.
class SpeechService {
public:
    virtual ~SpeechService() = default;

    // A recognizer on the configured microphone. Throws SpeechError when none can be made.
    virtual std::unique_ptr<Recognizer> create_recognizer(const SpeechConfig& config) = 0;
    // A synthesizer on the default speaker. Throws SpeechError when there is no output device.
    virtual std::unique_ptr<Synthesizer> create_synthesizer(const SpeechConfig& config) = 0;
};

} // namespace ozmi::speech
