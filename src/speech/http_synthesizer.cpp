/*
 * Turns queued texts into played audio, one at a time, on a thread of its own. speak_text_async()
 * puts a Job in queue_; _run() takes it out, and _speak() performs the request, parses the WAV
 * reply and hands it to output_. mutex_ guards queue_, while closing_ is atomic because the
 * running request reads it as its cancel flag without the lock. Queued texts wait until begin()
 * has started the thread.
 */
#include "speech/http_synthesizer.h"

#include "base/logger.h"

namespace ozmi::speech {

HttpSynthesizer::HttpSynthesizer(std::unique_ptr<AudioOutput> output) : output_(std::move(output)) {}

// Does nothing more when the subclass has already called finish(): the joined thread is no longer
// joinable.
HttpSynthesizer::~HttpSynthesizer() { finish(); }

void HttpSynthesizer::begin() {
    worker_ = std::thread([this] { _run(); });
}

void HttpSynthesizer::finish() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so that _run() cannot find its condition false and then sleep
        // through the notification.
        closing_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    if (worker_.joinable())
        worker_.join();
}

void HttpSynthesizer::speak_text_async(const std::string& text, ErrorHandler on_error, StartHandler on_started) {
    // Throws on the caller's thread, before anything is queued.
    _check();
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({text, std::move(on_error), std::move(on_started)});
    }
    wake_.notify_one();
}

std::string HttpSynthesizer::_describe(long status) const {
    const std::string code = "HTTP " + std::to_string(status);
    switch (status) {
    case 400:
        return "bad request (" + code + ")";
    case 401:
    case 403:
        return "authentication failed (" + code + ")";
    case 415:
        return "unsupported content type (" + code + ")";
    case 429:
        return "too many requests (" + code + ")";
    default:
        return "the service answered " + code;
    }
}

void HttpSynthesizer::_run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            if (closing_)
                return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs without the lock, so that texts can be queued during a long request.
        _speak(job);
    }
}

void HttpSynthesizer::_speak(const Job& job) {
    const auto fail = [&](const std::string& why) {
        get_logger().log("Speech synthesis failed: " + why, "WARNING");
        if (job.on_error)
            job.on_error("Speech synthesis failed: " + why);
    };
    try {
        const net::HttpResponse response = net::perform(_request(job.text, &closing_));
        // A reply that arrives during shutdown is dropped without playing or calling back.
        if (closing_)
            return;
        if (response.status != 200) {
            fail(_describe(response.status));
            return;
        }
        output_->play(parse_wav(response.body), [on_error = job.on_error](const std::string& error) {
            get_logger().log("Speech playback failed: " + error, "WARNING");
            if (on_error)
                on_error("Speech playback failed: " + error);
        });
        if (job.on_started)
            job.on_started();
    } catch (const net::HttpError& error) {
        // An aborted request during shutdown is no failure to report.
        if (!closing_)
            fail(error.what());
    } catch (const SpeechError& error) {
        fail(error.what());
    }
}

} // namespace ozmi::speech
