/*
 * Turns microphone audio into text by posting each detected utterance to a transcription service.
 * Audio arrives on one I/O thread and is cut up by the voice activity detector; each utterance
 * then gets a sender thread, which waits for a turn, sends a WAV and retries some failures.
 * Answers may come back in another order than they were spoken, so they are numbered and delivered
 * in sequence until a hold limit lets later ones pass. Handlers are set before the one permitted
 * start, and a refused key or a stopped microphone ends delivery for good.
 */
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

// One decimal for messages: 2.34 becomes "2.3".
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

} // namespace

struct TranscriptionRecognizer::Outcome {
    // Text may still be blank. Lost costs one utterance and listening goes on, Refused and
    // Canceled end recognition, and Abandoned is dropped silently because the recognizer is
    // closing.
    enum class Kind { Text, Lost, Refused, Abandoned, Canceled };
    Kind kind = Kind::Abandoned;
    // The text, or why the utterance was lost or recognition canceled.
    std::string text;
};

TranscriptionRecognizer::TranscriptionRecognizer(TranscriptionOptions options, AudioInputFactory audio, Report report)
    : options_(std::move(options)), audio_factory_(std::move(audio)), report_(std::move(report)) {}

// The order matters: closing_ is set, the waiting senders are woken, the audio thread is stopped
// so that no new sender can appear, and only then are the senders joined.
TranscriptionRecognizer::~TranscriptionRecognizer() {
    {
        std::lock_guard lock(closing_mutex_);
        // Set under the mutex that _pause waits with, so the flag cannot change between its check
        // and its sleep and the wake-up cannot be missed.
        closing_ = true;
    }
    closing_wake_.notify_all();
    // Senders waiting for a turn, or for earlier answers, give up on seeing closing_.
    { std::lock_guard lock(turns_); }
    // The brief lock above serves the same end: a waiter has either yet to check closing_, and
    // will see it, or is already asleep and gets this notification.
    turn_free_.notify_all();
    { std::lock_guard lock(delivery_); }
    answered_.notify_all();
    {
        std::lock_guard lock(lifecycle_);
        // False drops the utterance still being spoken instead of sending it.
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

// _deliver reads the handlers under delivery_, not under lifecycle_, so this lock does not cover a
// change while recognition runs.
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
    // Set before the checks below, so a start that fails uses up the recognizer as well.
    started_ = true;
    // With resolve_target the address and key are fetched for each attempt in _transcribe, so
    // there is nothing fixed to check here.
    if (options_.url.empty() && !options_.resolve_target)
        throw SpeechError(std::string("The setting ") + URL_SETTING + " is empty");
    if (!options_.key.empty() && !options_.resolve_target)
        if (const auto refusal = net::key_refusal(URL_SETTING, options_.url))
            throw SpeechError(*refusal);

    vad_ = std::make_unique<VoiceActivityDetector>(options_.vad);
    thread_ = std::make_unique<QThread>();
    thread_->setObjectName(QStringLiteral("speech I/O"));
    // Made without a parent because Qt moves only parentless objects to another thread. It exists
    // to run the calls below on the I/O thread.
    context_ = new QObject;
    context_->moveToThread(thread_.get());
    thread_->start();

    // Carries an exception from the I/O thread to the caller, as it must not escape into Qt's
    // event loop. The lambda may hold a reference to it because the call blocks until the lambda
    // has run.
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
                                      // Counted as sent because _complete will count it as
                                      // completed; wait_until_answered compares the two.
                                      std::lock_guard counted(delivery_);
                                      ++sent_;
                                  }
                                  // The cancellation takes the next number, so with utterances 3
                                  // and 4 still in flight it becomes 5 and follows their texts. It
                                  // passes false so as not to sit out the hold limit here.
                                  _complete(next_sequence_++, std::move(outcome), false);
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
        // Ends the thread that was already started; without this a failed start would leave it
        // running.
        _stop_audio(false);
        throw;
    }
}

void TranscriptionRecognizer::stop_continuous_recognition() {
    std::lock_guard lock(lifecycle_);
    _stop_audio(true);
}

// Does nothing when no thread runs, so a second stop and the destructor's call are harmless. It
// returns once the last utterance has its sender, not its answer; wait_until_answered is for that.
void TranscriptionRecognizer::_stop_audio(bool send_last) {
    if (!thread_)
        return;
    // A blocking call queued to the thread it is made from would wait for itself forever.
    if (QThread::currentThread() == thread_.get())
        throw SpeechError("Recognition cannot be stopped from its own thread");
    QMetaObject::invokeMethod(
        context_,
        [this, send_last] {
            // The audio stops before the detector is finished, so that no samples arrive after
            // finish() has given up the utterance still open.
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

// Lost and abandoned utterances count as completed too. When the counts are equal no number is
// missing, so everything has been delivered before delivery_ is released. True at once when
// nothing was sent, false on timeout.
bool TranscriptionRecognizer::wait_until_answered(std::chrono::milliseconds timeout) {
    std::unique_lock lock(delivery_);
    return answered_.wait_for(lock, timeout, [this] { return completed_ == sent_; });
}

// Joins bytes into 16-bit samples, low byte first, and carries a split sample over to the next
// call. A chunk of 5 bytes gives 2 samples and keeps one byte; a following chunk of 3 bytes
// completes that sample and adds another.
void TranscriptionRecognizer::_on_audio(const char* data, std::size_t size) {
    samples_.clear();
    samples_.reserve(size / 2 + 1);
    std::size_t at = 0;
    if (odd_byte_ >= 0 && size > 0) {
        samples_.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(odd_byte_) |
                                                     static_cast<std::uint16_t>(static_cast<unsigned char>(data[0]) << 8)));
        // -1 stands for no byte carried over, as 0 is a valid byte.
        odd_byte_ = -1;
        at = 1;
    }
    // The casts to unsigned char keep a low byte of 0x80 or more from being sign-extended over the
    // high byte.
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
        // Counted before the thread exists, so that a wait right after stopping includes the last
        // utterance.
        ++sent_;
    }
    // Taken only after the check for ended_, so the numbers have no gaps; a missing number would
    // hold up later texts until the hold limit.
    const std::uint64_t sequence = next_sequence_++;
    // 40000 samples at 16000 Hz make 2.5 s, which sets the timeout and appears in messages.
    const double seconds = static_cast<double>(utterance.samples.size()) / options_.vad.sample_rate;
    // The audio lives only in this request: an utterance that fails is not kept anywhere.
    auto wav = std::make_shared<std::string>(wav_file(utterance.samples, options_.vad.sample_rate));
    auto done = std::make_shared<std::atomic<bool>>(false);

    std::lock_guard lock(senders_mutex_);
    // Joins the senders that have finished, since destroying a joinable std::thread ends the
    // program. The flag is the last thing a sender sets, so these joins are short; the destructor
    // joins the rest.
    std::erase_if(senders_, [](Sender& sender) {
        if (!*sender.done)
            return false;
        sender.thread.join();
        return true;
    });
    const std::uint64_t ticket = next_ticket_++;
    senders_.push_back({std::thread([this, sequence, ticket, seconds, wav, done]() mutable {
                            _take_turn(ticket);
                            Outcome outcome = closing_ ? Outcome{Outcome::Kind::Abandoned, {}}
                                                       : _transcribe(*wav, seconds);
                            // The turn is given back before _complete, which may wait for earlier
                            // answers; otherwise a held answer would block the next request.
                            _leave_turn();
                            // Frees the audio before that wait as well.
                            wav.reset();
                            _complete(sequence, std::move(outcome));
                            *done = true;
                        }),
                        done});
}

// Lets requests begin in spoken order and limits how many run at once. With a limit of 2, tickets
// 5 and 6 go and 7 waits until one of them leaves. A limit of 0 counts as 1, or no request would
// ever start.
void TranscriptionRecognizer::_take_turn(std::uint64_t ticket) {
    std::unique_lock lock(turns_);
    turn_free_.wait(lock, [&] {
        return closing_ || (next_turn_ == ticket && in_flight_ < std::max<std::size_t>(1, options_.max_in_flight));
    });
    ++next_turn_;
    ++in_flight_;
    // Wakes all waiters because only the one with the next ticket can go on, and a single wake-up
    // might reach another.
    turn_free_.notify_all();
}

void TranscriptionRecognizer::_leave_turn() {
    {
        std::lock_guard lock(turns_);
        --in_flight_;
    }
    turn_free_.notify_all();
}

// True when the whole delay has passed, false when closing cut it short.
bool TranscriptionRecognizer::_pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(closing_mutex_);
    return !closing_wake_.wait_for(lock, delay, [this] { return closing_.load(); });
}

TranscriptionRecognizer::Outcome TranscriptionRecognizer::_transcribe(const std::string& wav, double seconds) {
    TranscriptionFields fields{options_.model, options_.language, options_.prompt_words};
    {
        std::lock_guard lock(delivery_);
        // Adds the latest delivered text to the prompt as context. With several requests in flight
        // this need not be the utterance just before this one.
        if (!last_text_.empty())
            fields.prompt += (fields.prompt.empty() ? "" : " ") + last_text_;
    }
    // The limit grows with the speech: a base of 10 s plus 2 s per second gives 17 s for an
    // utterance of 3.5 s.
    const auto timeout = options_.request_timeout +
                         std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout_per_second * seconds);

    std::string failure;
    // The first attempt has no delay, so two delays allow three attempts.
    const std::size_t attempts = options_.retry_delays.size() + 1;
    for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0 && !_pause(options_.retry_delays[attempt - 1]))
            return {Outcome::Kind::Abandoned, {}};
        if (closing_)
            return {Outcome::Kind::Abandoned, {}};
        TranscriptionTarget target{options_.url, options_.key};
        // Asked again on each attempt, so a retry uses the address and key valid at that time. A
        // failure here loses the utterance without a retry.
        if (options_.resolve_target) {
            std::string why;
            auto resolved = options_.resolve_target(&why);
            if (closing_)
                return {Outcome::Kind::Abandoned, {}};
            if (!resolved)
                return {Outcome::Kind::Lost, why + " (" + seconds_text(seconds) + " s of speech)"};
            target = std::move(*resolved);
        }
        const net::HttpRequest request =
            transcription_request(target.url, target.key, wav, fields, timeout, &closing_);
        try {
            const net::HttpResponse response = net::perform(request);
            if (response.status >= 200 && response.status < 300) {
                // A successful status with a body that cannot be read is a loss and is not sent
                // again.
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
            // Only 429 and statuses from 500 up are tried again: a 503 may pass, while a 404 would
            // be the answer to the same request again.
            if (response.status != 429 && response.status < 500)
                return {Outcome::Kind::Lost, failure};
        } catch (const net::HttpError& error) {
            // Checked first, because an error while closing is no loss to report.
            if (closing_)
                return {Outcome::Kind::Abandoned, {}};
            // A timeout is not retried: another attempt could take the full time again while
            // keeping its turn.
            if (error.timed_out())
                return {Outcome::Kind::Lost, "the transcription service did not answer in time (" +
                                                 seconds_text(static_cast<double>(timeout.count()) / 1000.0) +
                                                 " s, for " + seconds_text(seconds) + " s of speech)"};
            failure = std::string("the transcription service could not be reached: ") + error.what();
        }
    }
    return {Outcome::Kind::Lost, failure + " (" + std::to_string(attempts) + " attempts, " + seconds_text(seconds) +
                                     " s of speech)"};
}

void TranscriptionRecognizer::_complete(std::uint64_t sequence, Outcome outcome, bool hold) {
    std::unique_lock lock(delivery_);
    ++completed_;
    // Delivery has already moved past this number, so in waiting_ it would never be picked up; it
    // is delivered at once, out of order.
    if (overtaken_.erase(sequence) > 0) {
        if (outcome.kind == Outcome::Kind::Text && report_ && !ended_ && !closing_)
            report_("An utterance's text came after the text of later ones, and follows it.");
        _deliver(outcome);
        answered_.notify_all();
        return;
    }
    waiting_[sequence] = std::make_unique<Outcome>(std::move(outcome));
    _deliver_ready();
    answered_.notify_all();
    if (!hold)
        return;
    // An answer that has come waits for the earlier ones only so long: one slow or lost utterance must not hold up
    // everything said after it.
    const bool in_turn = answered_.wait_for(lock, options_.hold_limit, [&] {
        return next_delivery_ > sequence || ended_ || closing_;
    });
    if (in_turn || next_delivery_ > sequence)
        return;
    // Say 4 is missing while 5 and 6 are in, and the wait of 6 runs out: 4 goes into overtaken_, 5
    // is delivered here and 6 by _deliver_ready. When 4 comes, it takes the branch at the top.
    for (; next_delivery_ < sequence; ++next_delivery_) {
        const auto earlier = waiting_.find(next_delivery_);
        if (earlier == waiting_.end()) {
            overtaken_.insert(next_delivery_);
            continue;
        }
        const std::unique_ptr<Outcome> ready = std::move(earlier->second);
        waiting_.erase(earlier);
        _deliver(*ready);
    }
    _deliver_ready();
    answered_.notify_all();
}

// Delivers from next_delivery_ up to the first gap. The caller must hold delivery_.
void TranscriptionRecognizer::_deliver_ready() {
    for (auto next = waiting_.find(next_delivery_); next != waiting_.end(); next = waiting_.find(next_delivery_)) {
        const std::unique_ptr<Outcome> ready = std::move(next->second);
        waiting_.erase(next);
        _deliver(*ready);
        ++next_delivery_;
    }
}

// Runs with delivery_ held, which gives the handlers one event at a time. They must therefore not
// call wait_until_answered or stop recognition from inside, as both can need that lock.
void TranscriptionRecognizer::_deliver(const Outcome& outcome) {
    // After a refusal the later answers would be refused too; the engine is told once.
    if (ended_ || closing_)
        return;
    switch (outcome.kind) {
    case Outcome::Kind::Text: {
        const std::string_view text = trim_ascii(outcome.text);
        RecognitionResult result;
        // A blank answer still reaches the handler, as the default NoMatch, and leaves last_text_
        // as it was.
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
        // From now on _send drops new utterances and _deliver drops the answers still to come,
        // though these are still counted as completed.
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
