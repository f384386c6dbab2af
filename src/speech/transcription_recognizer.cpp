#include "speech/transcription_recognizer.h"

#include "net/endpoint.h"
#include "net/http_client.h"
#include "base/logger.h"
#include "base/text.h"
#include "speech/transcription_request.h"

#include <QObject>
#include <QString>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <future>

namespace ozmi::speech {

namespace {

constexpr const char* URL_SETTING = "transcription_url";
constexpr const char* AUTHENTICATION_ERROR =
    "The transcription service refused the key: the API key is wrong. The key is the setting api_key "
    "(OZMI_API_KEY, else OPENAI_API_KEY); the service's address is the setting transcription_url "
    "(OZMI_TRANSCRIPTION_URL).";

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

} // namespace

struct TranscriptionRecognizer::Outcome {
    enum class Kind { Text, Lost, Refused, Abandoned, Canceled };
    Kind kind = Kind::Abandoned;
    // The text, or why the utterance was lost or recognition canceled.
    std::string text;
};

TranscriptionRecognizer::TranscriptionRecognizer(TranscriptionOptions options, AudioInputFactory audio, Report report)
    : options_(std::move(options)), audio_factory_(std::move(audio)), report_(std::move(report)) {}

TranscriptionRecognizer::~TranscriptionRecognizer() {
    {
        std::lock_guard lock(closing_mutex_);
        closing_ = true;
    }
    closing_wake_.notify_all();
    {
        std::lock_guard lock(lifecycle_);
        _stop_audio(false);
    }
    std::vector<Sender> senders;
    {
        std::lock_guard lock(senders_mutex_);
        senders.swap(senders_);
    }
    for (Sender& sender : senders)
        sender.thread.join();
}

void TranscriptionRecognizer::on_recognized(Handler handler) {
    std::lock_guard lock(lifecycle_);
    recognized_ = std::move(handler);
}

void TranscriptionRecognizer::on_canceled(Handler handler) {
    std::lock_guard lock(lifecycle_);
    canceled_ = std::move(handler);
}

void TranscriptionRecognizer::start_continuous_recognition() {
    std::lock_guard lock(lifecycle_);
    if (started_)
        throw SpeechError("Recognition was already started; make a new recognizer for a new listening period");
    started_ = true;
    if (options_.url.empty())
        throw SpeechError(std::string("The setting ") + URL_SETTING + " is empty");
    if (!options_.key.empty())
        if (const auto refusal = net::key_refusal(URL_SETTING, options_.url))
            throw SpeechError(*refusal);

    vad_ = std::make_unique<VoiceActivityDetector>(options_.vad);
    thread_ = std::make_unique<QThread>();
    thread_->setObjectName(QStringLiteral("speech I/O"));
    context_ = new QObject;
    context_->moveToThread(thread_.get());
    thread_->start();

    std::promise<void> started;
    auto result = started.get_future();
    QMetaObject::invokeMethod(
        context_,
        [this, &started] {
            try {
                audio_ = audio_factory_();
                audio_->start([this](const char* data, std::size_t size) { _on_audio(data, size); },
                              [this](const std::string& reason) {
                                  audio_->stop();
                                  Outcome outcome{Outcome::Kind::Canceled, "The microphone stopped: " + reason};
                                  {
                                      std::lock_guard counted(delivery_);
                                      ++sent_;
                                  }
                                  _complete(next_sequence_++, std::move(outcome));
                              });
                started.set_value();
            } catch (...) {
                audio_.reset();
                started.set_exception(std::current_exception());
            }
        },
        Qt::BlockingQueuedConnection);
    try {
        result.get();
    } catch (...) {
        _stop_audio(false);
        throw;
    }
}

void TranscriptionRecognizer::stop_continuous_recognition() {
    std::lock_guard lock(lifecycle_);
    _stop_audio(true);
}

void TranscriptionRecognizer::_stop_audio(bool send_last) {
    if (!thread_)
        return;
    if (QThread::currentThread() == thread_.get())
        throw SpeechError("Recognition cannot be stopped from its own thread");
    QMetaObject::invokeMethod(
        context_,
        [this, send_last] {
            if (audio_)
                audio_->stop();
            audio_.reset();
            if (send_last && vad_)
                if (auto utterance = vad_->finish())
                    _send(std::move(*utterance));
            // The context was made on the caller's thread but lives here now, so it is deleted here.
            delete context_;
            context_ = nullptr;
        },
        Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
    thread_.reset();
}

bool TranscriptionRecognizer::wait_until_answered(std::chrono::milliseconds timeout) {
    std::unique_lock lock(delivery_);
    return answered_.wait_for(lock, timeout, [this] { return next_delivery_ == sent_; });
}

void TranscriptionRecognizer::_on_audio(const char* data, std::size_t size) {
    samples_.clear();
    samples_.reserve(size / 2 + 1);
    std::size_t at = 0;
    if (odd_byte_ >= 0 && size > 0) {
        samples_.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(odd_byte_) |
                                                     static_cast<std::uint16_t>(static_cast<unsigned char>(data[0]) << 8)));
        odd_byte_ = -1;
        at = 1;
    }
    for (; at + 1 < size; at += 2)
        samples_.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(data[at]) |
                                                     (static_cast<unsigned char>(data[at + 1]) << 8)));
    if (at < size)
        odd_byte_ = static_cast<unsigned char>(data[at]);
    for (VadUtterance& utterance : vad_->feed(samples_.data(), samples_.size()))
        _send(std::move(utterance));
}

void TranscriptionRecognizer::_send(VadUtterance utterance) {
    {
        std::lock_guard lock(delivery_);
        // Recognition has ended; until the engine makes a new recognizer, what is said goes nowhere.
        if (ended_)
            return;
        ++sent_;
    }
    const std::uint64_t sequence = next_sequence_++;
    const double seconds = static_cast<double>(utterance.samples.size()) / options_.vad.sample_rate;
    // The audio lives only in this request: an utterance that fails is not kept anywhere.
    auto wav = std::make_shared<std::string>(wav_file(utterance.samples, options_.vad.sample_rate));
    auto done = std::make_shared<std::atomic<bool>>(false);

    std::lock_guard lock(senders_mutex_);
    std::erase_if(senders_, [](Sender& sender) {
        if (!*sender.done)
            return false;
        sender.thread.join();
        return true;
    });
    senders_.push_back({std::thread([this, sequence, seconds, wav, done]() mutable {
                            Outcome outcome = _transcribe(*wav, seconds);
                            wav.reset();
                            _complete(sequence, std::move(outcome));
                            *done = true;
                        }),
                        done});
}

bool TranscriptionRecognizer::_pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(closing_mutex_);
    return !closing_wake_.wait_for(lock, delay, [this] { return closing_.load(); });
}

TranscriptionRecognizer::Outcome TranscriptionRecognizer::_transcribe(const std::string& wav, double seconds) {
    TranscriptionFields fields{options_.model, options_.language, {}};
    {
        std::lock_guard lock(delivery_);
        fields.prompt = last_text_;
    }
    const net::HttpRequest request =
        transcription_request(options_.url, options_.key, wav, fields, options_.request_timeout, &closing_);

    std::string failure;
    const std::size_t attempts = options_.retry_delays.size() + 1;
    for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0 && !_pause(options_.retry_delays[attempt - 1]))
            return {Outcome::Kind::Abandoned, {}};
        if (closing_)
            return {Outcome::Kind::Abandoned, {}};
        try {
            const net::HttpResponse response = net::perform(request);
            if (response.status >= 200 && response.status < 300) {
                try {
                    return {Outcome::Kind::Text, transcription_text(response.body)};
                } catch (const std::exception& error) {
                    return {Outcome::Kind::Lost, error.what()};
                }
            }
            // The answer's body is never quoted: a service that refuses a key may repeat it there.
            if (response.status == 401 || response.status == 403)
                return {Outcome::Kind::Refused, "the transcription service refused the key (HTTP " +
                                                    std::to_string(response.status) + ")"};
            failure = "the transcription service answered HTTP " + std::to_string(response.status);
            if (response.status != 429 && response.status < 500)
                return {Outcome::Kind::Lost, failure};
        } catch (const net::HttpError& error) {
            if (closing_)
                return {Outcome::Kind::Abandoned, {}};
            failure = error.timed_out() ? "the transcription service did not answer in time"
                                        : std::string("the transcription service could not be reached: ") + error.what();
        }
    }
    return {Outcome::Kind::Lost, failure + " (" + std::to_string(attempts) + " attempts, " + seconds_text(seconds) +
                                     " s of speech)"};
}

void TranscriptionRecognizer::_complete(std::uint64_t sequence, Outcome outcome) {
    std::lock_guard lock(delivery_);
    waiting_[sequence] = std::make_unique<Outcome>(std::move(outcome));
    for (auto next = waiting_.find(next_delivery_); next != waiting_.end(); next = waiting_.find(next_delivery_)) {
        const std::unique_ptr<Outcome> ready = std::move(next->second);
        waiting_.erase(next);
        _deliver(*ready);
        ++next_delivery_;
    }
    answered_.notify_all();
}

void TranscriptionRecognizer::_deliver(const Outcome& outcome) {
    // After a refusal the later answers would be refused too; the engine is told once.
    if (ended_ || closing_)
        return;
    switch (outcome.kind) {
    case Outcome::Kind::Text: {
        const std::string_view text = trim_ascii(outcome.text);
        RecognitionResult result;
        if (!text.empty()) {
            result.reason = ResultReason::RecognizedSpeech;
            result.text = text;
            last_text_ = result.text;
        }
        if (recognized_)
            recognized_(result);
        break;
    }
    case Outcome::Kind::Lost:
        if (report_)
            report_("An utterance was lost: " + outcome.text + ". Listening goes on.");
        else
            get_logger().log("An utterance was lost: " + outcome.text, "WARNING");
        break;
    case Outcome::Kind::Refused:
    case Outcome::Kind::Canceled: {
        ended_ = true;
        RecognitionResult result;
        result.reason = ResultReason::Canceled;
        result.error_details = outcome.text;
        // Not key_refused: that tells the engine the speech key is wrong, and this is the API key.
        if (outcome.kind == Outcome::Kind::Refused) {
            result.error_details = AUTHENTICATION_ERROR;
            if (report_)
                report_(AUTHENTICATION_ERROR);
        }
        if (canceled_)
            canceled_(result);
        break;
    }
    case Outcome::Kind::Abandoned:
        break;
    }
}

} // namespace ozmi::speech
