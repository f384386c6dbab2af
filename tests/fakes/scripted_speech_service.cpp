/*
 * Plays recognition results and speech output to a client without any audio. A recogniser hands
 * its handlers to the service when it starts; recognize() and cancel() then queue events that a
 * single worker thread runs in order. flush() waits until every queued event has been handled.
 * Speech output skips the queue and reports back on the caller's thread. The counters, scripted
 * failures and queue share one mutex, which is released while client callbacks run.
 */
#include "scripted_speech_service.h"

#include <utility>

namespace ozmi::test {

class ScriptedSpeechService::Recognizer : public speech::Recognizer {
public:
    explicit Recognizer(ScriptedSpeechService& service) : service_(service) {}

    void on_recognized(Handler handler) override { recognized_ = std::move(handler); }
    void on_canceled(Handler handler) override { canceled_ = std::move(handler); }

    void start_continuous_recognition() override {
        std::lock_guard lock(service_.mutex_);
        // Failed starts count too, and they leave the handlers of an earlier start in place.
        ++service_.starts_;
        if (service_.failing_starts_ > 0) {
            --service_.failing_starts_;
            throw speech::SpeechError(service_.start_failure_);
        }
        // Handlers are copied at this moment, so one set later takes effect only with the next
        // start. The recogniser started last receives the events.
        service_.current_recognized_ = recognized_;
        service_.current_canceled_ = canceled_;
    }

    void stop_continuous_recognition() override {
        std::optional<std::string> words;
        {
            std::lock_guard lock(service_.mutex_);
            ++service_.stops_;
            // Taking the words out delivers them at one stop only. The lock must end before
            // recognize(), which takes the same mutex.
            words = std::exchange(service_.words_at_stop_, std::nullopt);
        }
        if (words) {
            service_.recognize(*words);
            // Makes the stop return only after the handler has seen the last words.
            service_.flush();
        }
    }

private:
    ScriptedSpeechService& service_;
    Handler recognized_;
    Handler canceled_;
};

class ScriptedSpeechService::Synthesizer : public speech::Synthesizer {
public:
    explicit Synthesizer(ScriptedSpeechService& service) : service_(service) {}

    void speak_text_async(const std::string& text, ErrorHandler on_error, StartHandler on_started) override {
        std::unique_lock lock(service_.mutex_);
        // An immediate failure throws and leaves the text out of spoken_; a later one records the
        // text and goes to on_error.
        if (!service_.speaking_failure_.empty() && !service_.speaking_fails_later_)
            throw speech::SpeechError(service_.speaking_failure_);
        service_.spoken_.push_back(text);
        const std::string failure = service_.speaking_failure_;
        lock.unlock();
        if (!failure.empty())
            on_error(failure);
        else if (on_started)
            on_started();
    }

private:
    ScriptedSpeechService& service_;
};

ScriptedSpeechService::ScriptedSpeechService() : thread_([this] { run(); }) {}

// The worker leaves only when the queue is empty, so events still queued are run before join()
// returns.
ScriptedSpeechService::~ScriptedSpeechService() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

std::unique_ptr<speech::Recognizer> ScriptedSpeechService::create_recognizer(const speech::SpeechConfig& config) {
    std::lock_guard lock(mutex_);
    ++recognizers_made_;
    last_config_ = config;
    return std::make_unique<Recognizer>(*this);
}

std::unique_ptr<speech::Synthesizer> ScriptedSpeechService::create_synthesizer(const speech::SpeechConfig& config) {
    std::lock_guard lock(mutex_);
    // Stored before the failure check, so last_config() shows the settings of a failed attempt
    // too.
    last_config_ = config;
    if (!synthesizer_failure_.empty())
        throw speech::SpeechError(synthesizer_failure_);
    return std::make_unique<Synthesizer>(*this);
}

void ScriptedSpeechService::recognize(const std::string& text) {
    deliver(true, {speech::ResultReason::RecognizedSpeech, text, {}});
}

void ScriptedSpeechService::cancel(const std::string& details) {
    deliver(false, {speech::ResultReason::Canceled, {}, details});
}

void ScriptedSpeechService::deliver(bool recognized, speech::RecognitionResult result) {
    {
        std::lock_guard lock(mutex_);
        // The handler is chosen when the event is queued, not when it runs, so a restart in
        // between does not redirect it. Without a handler the event still passes through the queue
        // and does nothing.
        const auto handler = recognized ? current_recognized_ : current_canceled_;
        ++in_flight_;
        queue_.push_back([handler, result] {
            if (handler)
                handler(result);
        });
    }
    wake_.notify_all();
}

void ScriptedSpeechService::recognize_at_stop(const std::string& text) {
    std::lock_guard lock(mutex_);
    words_at_stop_ = text;
}

// Must not be called from a handler: the running event is still counted in in_flight_, so the
// worker would wait for itself.
void ScriptedSpeechService::flush() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return in_flight_ == 0; });
}

void ScriptedSpeechService::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty())
            return;
        auto event = std::move(queue_.front());
        queue_.pop_front();
        // Unlocked so that a handler can call back into the service, for example to queue another
        // result.
        lock.unlock();
        event();
        lock.lock();
        // Counted down after the handler returns. An empty queue alone would not tell flush() that
        // the last event is done.
        --in_flight_;
        wake_.notify_all();
    }
}

// With a count of 2, the next two starts throw and the third one registers its handlers.
void ScriptedSpeechService::fail_next_starts(int count, const std::string& message) {
    std::lock_guard lock(mutex_);
    failing_starts_ = count;
    start_failure_ = message;
}

void ScriptedSpeechService::fail_synthesizer(const std::string& message) {
    std::lock_guard lock(mutex_);
    synthesizer_failure_ = message;
}

// Holds for every later call until it is set again; an empty message ends the failure.
void ScriptedSpeechService::fail_speaking(const std::string& message, bool later) {
    std::lock_guard lock(mutex_);
    speaking_failure_ = message;
    speaking_fails_later_ = later;
}

int ScriptedSpeechService::recognizers_made() const {
    std::lock_guard lock(mutex_);
    return recognizers_made_;
}

int ScriptedSpeechService::starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

int ScriptedSpeechService::stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
}

std::vector<std::string> ScriptedSpeechService::spoken() const {
    std::lock_guard lock(mutex_);
    return spoken_;
}

speech::SpeechConfig ScriptedSpeechService::last_config() const {
    std::lock_guard lock(mutex_);
    return last_config_;
}

} // namespace ozmi::test
