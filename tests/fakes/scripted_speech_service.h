#pragma once

#include "speech/speech_service.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ozmi::test {

// A speech service that delivers the events a test scripts. Events reach the engine's handlers from the
// service's own thread, one at a time and in order, as the real client's I/O thread delivers them.
class ScriptedSpeechService : public speech::SpeechService {
public:
    ScriptedSpeechService();
    ~ScriptedSpeechService() override;

    std::unique_ptr<speech::Recognizer> create_recognizer(const speech::SpeechConfig& config) override;
    std::unique_ptr<speech::Synthesizer> create_synthesizer(const speech::SpeechConfig& config) override;

    // Delivers a Recognized event with {text} to the recognizer made last.
    void recognize(const std::string& text);
    // Delivers a Canceled event to the recognizer made last.
    void cancel(const std::string& details = "connection lost");
    // The next stop delivers a Recognized event with {text} before it returns, as a service does with the words
    // that were still being spoken when listening stopped.
    void recognize_at_stop(const std::string& text);
    // Waits until every event scripted so far has been handed to the handlers.
    void flush();

    // The next {count} recognizer starts throw SpeechError with {message}.
    void fail_next_starts(int count, const std::string& message);
    // Making a synthesizer throws SpeechError with {message} from now on.
    void fail_synthesizer(const std::string& message);
    // Speaking throws SpeechError with {message}, or reports it later through the error handler.
    void fail_speaking(const std::string& message, bool later = false);

    // The thread the handlers are called on.
    std::thread::id thread_id() const { return thread_.get_id(); }
    int recognizers_made() const;
    int starts() const;
    int stops() const;
    std::vector<std::string> spoken() const;
    speech::SpeechConfig last_config() const;

private:
    class Recognizer;
    class Synthesizer;
    void deliver(bool recognized, speech::RecognitionResult result);
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    int in_flight_ = 0;
    bool closing_ = false;

    speech::Recognizer::Handler current_recognized_;
    speech::Recognizer::Handler current_canceled_;
    int recognizers_made_ = 0;
    int starts_ = 0;
    int stops_ = 0;
    std::optional<std::string> words_at_stop_;
    int failing_starts_ = 0;
    std::string start_failure_;
    std::string synthesizer_failure_;
    std::string speaking_failure_;
    bool speaking_fails_later_ = false;
    std::vector<std::string> spoken_;
    speech::SpeechConfig last_config_;
    std::thread thread_;
};

} // namespace ozmi::test
