/*
 * Streams captured audio to a speech service over a WebSocket and passes the phrases it returns to
 * the handlers. AzureRecognizer is the blocking front: it puts a RecognitionSession on a thread of
 * its own and waits on promises for start and stop to be answered. The session cuts audio into
 * chunks and keeps them in replay_ until a phrase confirms them, so a new turn or connection can
 * resend from replay_from_. phase_ decides how timers, socket events and audio are treated, and
 * Done is final, so one recognizer serves one listening period.
 */
#include "speech/azure_recognizer.h"

#include "net/endpoint.h"
#include "base/logger.h"
#include "platform/thread_check.h"
#include "speech/speech_protocol.h"

#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <algorithm>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <optional>

namespace ozmi::speech {

namespace {

using Clock = std::chrono::system_clock;

// After a reconnection the first five seconds of audio go out at once; the rest at most twice as fast as real
// time, as the service's own clients pace it.
constexpr int BURST_CHUNKS = 50;
// Sending a chunk costs one credit and capturing one earns two, so a backlog shrinks by one chunk
// per captured chunk. With 80 chunks waiting, 50 go at once and the other 30 are cleared over the
// next 30 captured chunks.
constexpr int CHUNKS_PER_LIVE_CHUNK = 2;

// Positions count from the start of the listening period and not of a turn, so they stay valid
// across turns and reconnections.
struct Chunk {
    std::int64_t start = 0; // position in the listening period's audio, in bytes
    QByteArray pcm;
    std::int64_t end() const { return start + pcm.size(); }
};

void log_warning(const std::string& message) {
    get_logger().log("Speech: " + message, "WARNING");
}

void log_info(const std::string& message) {
    get_logger().log("Speech: " + message, "INFO");
}

} // namespace

// Lives on the recognizer's thread; every member is touched only there, which its entry points check.
class RecognitionSession final : public QObject {
public:
    // Only stores its arguments: it runs on the caller's thread, before the session is moved to
    // its own.
    RecognitionSession(SpeechConfig config, AudioInputFactory audio, RecognizerOptions options,
                       Recognizer::Handler recognized, Recognizer::Handler canceled)
        : config_(std::move(config)), audio_factory_(std::move(audio)), options_(std::move(options)),
          recognized_(std::move(recognized)), canceled_(std::move(canceled)) {}

    ~RecognitionSession() override {
        assert_thread_of(*this);
        _drop_everything();
    }

    void start(std::shared_ptr<std::promise<void>> done);
    void stop(std::shared_ptr<std::promise<void>> done);

private:
    // Connecting leads to Streaming, and a lost connection leads through WaitingToReconnect back
    // to Connecting. Stopping waits for the service's turn.end after the last audio, Closing for
    // the socket to close. Nothing leaves Done.
    enum class Phase { Idle, Connecting, Streaming, WaitingToReconnect, Stopping, Closing, Done };

    // The steps of start: the four timers of the session, the address check, the microphone. A step that fails
    // ends the start with its error through _refuse_start, and answers false.
    void _make_timers();
    bool _take_endpoint();
    bool _start_microphone();
    void _refuse_start(std::exception_ptr error);
    void _open_connection();
    void _on_connected();
    void _on_disconnected();
    void _on_connect_failure();
    void _on_text(const QString& text);
    void _on_phrase(const std::string& body);
    void _on_turn_end();
    void _begin_turn();
    void _on_audio(const char* data, std::size_t size);
    void _pump(bool unthrottled);
    void _send_text(std::string_view path, std::string_view content_type, const std::string& body);
    void _send_audio(std::string_view content_type, const QByteArray& payload);
    void _connection_failed(const std::string& why, std::optional<int> status);
    void _cancel(const std::string& details, bool key_refused = false);
    void _finish_stop();
    void _resolve_start();
    void _drop_socket();
    void _drop_everything();

    SpeechConfig config_;
    AudioInputFactory audio_factory_;
    RecognizerOptions options_;
    Recognizer::Handler recognized_;
    Recognizer::Handler canceled_;

    Phase phase_ = Phase::Idle;
    std::unique_ptr<AudioInput> audio_;
    QWebSocket* socket_ = nullptr;
    QString url_;
    bool universal_route_ = false;
    // The first error text of the current connection attempt; _open_connection empties it.
    QString socket_error_;
    QTimer* connect_timer_ = nullptr;
    QTimer* stop_timer_ = nullptr;
    QTimer* retry_timer_ = nullptr;
    QTimer* stall_timer_ = nullptr;

    std::string connection_id_;
    std::string request_id_;
    // Set once the turn's context and WAV header are sent; until then _pump holds the audio back.
    bool turn_open_ = false;
    // Failures in a row. A valid phrase or a turn end resets it, but a mere connection does not,
    // so a service that accepts and then drops each connection still uses up the attempts.
    int failed_attempts_ = 0;
    // Arrival times by message path, collected for the telemetry message at the end of a turn.
    std::map<std::string, std::vector<std::string>> received_in_turn_;

    // Holds less than one chunk between calls. The positions below share one scale and keep the
    // order replay_from_ <= sent_until_ <= captured_.
    QByteArray partial_;
    std::deque<Chunk> replay_;
    std::int64_t captured_ = 0;    // bytes cut into chunks so far
    std::int64_t replay_from_ = 0; // where the last final phrase ended
    std::int64_t turn_base_ = 0;   // where the current turn's audio starts
    std::int64_t sent_until_ = 0;  // how far the current turn has been sent
    int credits_ = BURST_CHUNKS;

    // Each promise is reset as soon as it is answered, since a second answer would throw.
    std::shared_ptr<std::promise<void>> start_done_;
    std::shared_ptr<std::promise<void>> stop_done_;
};

// The microphone opens before the connection, so what is said while connecting is captured and
// waits in replay_ for the first turn.
void RecognitionSession::start(std::shared_ptr<std::promise<void>> done) {
    assert_thread_of(*this);
    start_done_ = std::move(done);
    _make_timers();
    // The failing step has already answered the promise through _refuse_start.
    if (!_take_endpoint() || !_start_microphone())
        return;
    stall_timer_->start(options_.audio_stall_timeout);
    // Reused on every reconnection of this listening period: the service knows the session by it.
    connection_id_ = protocol::new_id();
    _open_connection();
}

void RecognitionSession::_make_timers() {
    const auto single_shot = [this](auto on_timeout) {
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, this, on_timeout);
        return timer;
    };
    connect_timer_ = single_shot([this] {
        // A socket still resolving or connecting does not report its abort, so give up on it here.
        if (phase_ == Phase::Connecting) {
            _drop_socket();
            _connection_failed("the connection attempt timed out", std::nullopt);
        }
    });
    // Serves both stages of a stop: first the wait for turn.end, then the wait for the socket to
    // close. If the second runs out as well, the stop ends without the closing handshake.
    stop_timer_ = single_shot([this] {
        if (phase_ == Phase::Stopping) {
            log_warning("the service did not end the turn in time; closing the connection");
            phase_ = Phase::Closing;
            socket_->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("Normal closure by client"));
            stop_timer_->start(options_.close_timeout);
        } else if (phase_ == Phase::Closing) {
            _finish_stop();
        }
    });
    retry_timer_ = single_shot([this] {
        if (phase_ == Phase::WaitingToReconnect)
            _open_connection();
    });
    // Every block of audio restarts this timer, so it fires only after a full audio_stall_timeout
    // without any. While stopping, silence is expected and is not an error.
    stall_timer_ = single_shot([this] {
        if (phase_ == Phase::Connecting || phase_ == Phase::Streaming || phase_ == Phase::WaitingToReconnect)
            _cancel("The microphone stopped delivering audio");
    });
}

// Runs before the microphone is opened, so a bad address ends the start without touching the
// device. Both ws and wss pass the scheme test; any text that net::key_refusal returns then
// becomes the SpeechError.
bool RecognitionSession::_take_endpoint() {
    const QUrl url(protocol::recognition_url(config_.recognition_endpoint, config_.recognition_language));
    std::optional<std::string> refusal;
    if (!url.isValid() || (url.scheme() != QStringLiteral("wss") && url.scheme() != QStringLiteral("ws")))
        refusal = "The speech endpoint is not a WebSocket address (wss://...)";
    else
        refusal = net::key_refusal("speech_endpoint", url.toString(QUrl::FullyEncoded).toStdString());
    if (refusal) {
        _refuse_start(std::make_exception_ptr(SpeechError(*refusal)));
        return false;
    }
    url_ = url.toString(QUrl::FullyEncoded);
    universal_route_ = url.path().contains(QStringLiteral("/universal/v2"));
    return true;
}

bool RecognitionSession::_start_microphone() {
    // An exception cannot travel through the event loop to the thread waiting in
    // start_continuous_recognition, so it is caught here and carried over in the promise.
    try {
        audio_ = audio_factory_();
        audio_->start([this](const char* data, std::size_t size) { _on_audio(data, size); },
                      [this](const std::string& why) {
                          // Reported from inside the device's own signal, which must not delete it.
                          QMetaObject::invokeMethod(
                              this,
                              [this, why] {
                                  // The phase is read when the queued call runs, not when the
                                  // device failed. A stop begun in between no longer needs the
                                  // microphone, and canceling then would cut off the wait for the
                                  // last phrases.
                                  if (phase_ != Phase::Done && phase_ != Phase::Stopping && phase_ != Phase::Closing)
                                      _cancel("The microphone was lost: " + why);
                              },
                              Qt::QueuedConnection);
                      });
        return true;
    } catch (...) {
        audio_.reset();
        _refuse_start(std::current_exception());
        return false;
    }
}

// A refused start reaches the caller as an exception only; the Canceled handler is not called.
void RecognitionSession::_refuse_start(std::exception_ptr error) {
    phase_ = Phase::Done;
    start_done_->set_exception(std::move(error));
    start_done_.reset();
}

void RecognitionSession::_open_connection() {
    _drop_socket();
    phase_ = Phase::Connecting;
    turn_open_ = false;
    socket_error_.clear();
    socket_ = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    // Messages are held in memory whole; the service's are a few KiB. A larger one closes the connection with 1009.
    socket_->setMaxAllowedIncomingFrameSize(protocol::MAX_SERVICE_MESSAGE_BYTES);
    socket_->setMaxAllowedIncomingMessageSize(protocol::MAX_SERVICE_MESSAGE_BYTES);
    // The handlers compare this copy with socket_, so a late signal or queued call of a replaced
    // socket does not act on its successor.
    QWebSocket* socket = socket_;
    QObject::connect(socket_, &QWebSocket::connected, this, [this] { _on_connected(); });
    QObject::connect(socket_, &QWebSocket::disconnected, this, [this, socket] {
        if (socket == socket_)
            _on_disconnected();
    });
    QObject::connect(socket_, &QWebSocket::textMessageReceived, this, [this](const QString& text) { _on_text(text); });
    QObject::connect(socket_, &QWebSocket::binaryMessageReceived, this,
                     [](const QByteArray&) { log_warning("ignored a binary message from the service"); });
    QObject::connect(socket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                     [this, socket](QAbstractSocket::SocketError) {
                         if (socket_error_.isEmpty())
                             socket_error_ = socket->errorString();
                         // A connection refused before the upgrade never reports a disconnection.
                         QMetaObject::invokeMethod(
                             this,
                             [this, socket] {
                                 // The pointer comparison must come first, since the old socket
                                 // may be deleted by now. If the disconnected signal was handled
                                 // in the meantime, socket_ has changed and the failure is not
                                 // counted twice.
                                 if (socket == socket_ && phase_ == Phase::Connecting &&
                                     socket->state() == QAbstractSocket::UnconnectedState)
                                     _on_connect_failure();
                             },
                             Qt::QueuedConnection);
                     });

    QNetworkRequest request{QUrl(url_)};
    // Headers only: a key in the query string would end up in proxies' and servers' logs.
    request.setRawHeader("Ocp-Apim-Subscription-Key", QByteArray::fromStdString(config_.subscription_key));
    request.setRawHeader("X-ConnectionId", QByteArray::fromStdString(connection_id_));
    request.setRawHeader("User-Agent", "Ozmi/0.1");
    // One timer covers name lookup, connecting and the upgrade; _on_connected or a failure stops
    // it.
    connect_timer_->start(options_.connect_timeout);
    // Query and user info are left out of the log line.
    log_info("connecting to " + QUrl(url_).toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo).toStdString());
    socket_->open(request);
}

void RecognitionSession::_on_connected() {
    assert_thread_of(*this);
    connect_timer_->stop();
    phase_ = Phase::Streaming;
    // A full allowance on every connection lets the audio gathered while there was none go out in
    // a burst.
    credits_ = BURST_CHUNKS;
    // Must be set before the first message, because _send_text and _send_audio read it.
    // speech.config goes out once per connection, while _begin_turn repeats the context and header
    // for each turn.
    request_id_ = protocol::new_id();
    _send_text("speech.config", "application/json", protocol::speech_config_body());
    _begin_turn();
    // Has an effect on the first connection only; on later ones the promise is already gone.
    _resolve_start();
}

// Starts a turn at the end of the last confirmed phrase. Moving sent_until_ back to replay_from_
// makes _pump resend whatever the previous turn or connection sent without a phrase confirming it.
void RecognitionSession::_begin_turn() {
    received_in_turn_.clear();
    _send_text("speech.context", "application/json",
               protocol::speech_context_body(config_.recognition_language, universal_route_));
    _send_audio("audio/x-wav", protocol::wav_header());
    turn_open_ = true;
    // The service counts phrase offsets from the start of the turn's audio, so this base is needed
    // to turn them into positions in the listening period.
    turn_base_ = replay_from_;
    sent_until_ = replay_from_;
    _pump(false);
}

void RecognitionSession::_on_audio(const char* data, std::size_t size) {
    assert_thread_of(*this);
    // Connecting and WaitingToReconnect are let through on purpose: audio goes on being kept while
    // there is no connection.
    if (phase_ == Phase::Done || phase_ == Phase::Stopping || phase_ == Phase::Closing)
        return;
    stall_timer_->start(options_.audio_stall_timeout);
    partial_.append(data, static_cast<qsizetype>(size));
    bool live = false;
    // One block may complete no chunk or several. With 3200-byte chunks, 5000 bytes yield one
    // chunk and leave 1800 in partial_.
    while (partial_.size() >= protocol::CHUNK_BYTES) {
        replay_.push_back({captured_, partial_.left(protocol::CHUNK_BYTES)});
        partial_.remove(0, protocol::CHUNK_BYTES);
        captured_ += protocol::CHUNK_BYTES;
        credits_ = std::min(credits_ + CHUNKS_PER_LIVE_CHUNK, BURST_CHUNKS);
        live = true;
    }
    if (!live)
        return;
    const auto kept = captured_ - (replay_.empty() ? captured_ : replay_.front().start);
    // Bounds the memory held for replay. A replay_limit of 60 seconds at 32000 bytes a second
    // allows 1920000 bytes before the session gives up.
    if (kept > static_cast<std::int64_t>(options_.replay_limit.count()) * protocol::BYTES_PER_SECOND) {
        _cancel("The speech service confirmed no audio for " + std::to_string(options_.replay_limit.count()) +
                " seconds");
        return;
    }
    _pump(false);
}

// Sends from sent_until_ up to captured_, as far as the credits reach. With unthrottled set,
// credits are neither needed nor spent. What remains waits for the next call from _on_audio.
void RecognitionSession::_pump(bool unthrottled) {
    if (phase_ != Phase::Streaming && phase_ != Phase::Stopping)
        return;
    if (!turn_open_)
        return;
    while (sent_until_ < captured_ && (unthrottled || credits_ > 0)) {
        // The chunk holding sent_until_; a phrase can end inside a chunk, so the first one may be cut.
        auto chunk =
            std::find_if(replay_.rbegin(), replay_.rend(), [this](const Chunk& c) { return c.start <= sent_until_; });
        // No kept chunk covers the position; going on would loop without progress.
        if (chunk == replay_.rend())
            break;
        // If a turn starts at 113600 and the chunk found starts at 112000, its first 1600 bytes
        // belong to a confirmed phrase and are skipped. Later chunks in the turn start at
        // sent_until_ and go out whole.
        const auto skip = sent_until_ - chunk->start;
        _send_audio({}, skip == 0 ? chunk->pcm : chunk->pcm.mid(skip));
        sent_until_ = chunk->end();
        if (!unthrottled)
            --credits_;
    }
}

void RecognitionSession::_send_text(std::string_view path, std::string_view content_type, const std::string& body) {
    socket_->sendTextMessage(
        QString::fromUtf8(protocol::text_message(path, request_id_, content_type, body, Clock::now())));
}

void RecognitionSession::_send_audio(std::string_view content_type, const QByteArray& payload) {
    socket_->sendBinaryMessage(protocol::audio_message(request_id_, content_type, payload, Clock::now()));
}

void RecognitionSession::_on_text(const QString& text) {
    assert_thread_of(*this);
    const std::string frame = text.toStdString();
    const auto message = protocol::parse_service_message(frame);
    if (!message) {
        log_warning("ignored a message without a path from the service");
        return;
    }
    // Replies to an earlier turn arrive after the next has begun; the service itself discards them too.
    if (message->request_id != request_id_)
        return;
    // The cap keeps a long turn with many messages on one path from growing the telemetry without
    // limit.
    if (received_in_turn_[message->path].size() < 50)
        received_in_turn_[message->path].push_back(protocol::timestamp(Clock::now()));
    if (message->path == "speech.phrase")
        _on_phrase(message->body);
    else if (message->path == "turn.end")
        _on_turn_end();
}

// Confirms audio first and then deals with the kind of phrase, so even an ignored phrase frees
// chunks when it carries an end.
void RecognitionSession::_on_phrase(const std::string& body) {
    const protocol::Phrase phrase = protocol::parse_phrase(body);
    if (phrase.kind == protocol::Phrase::Kind::Invalid) {
        log_warning(phrase.error);
        return;
    }
    failed_attempts_ = 0;
    if (phrase.end_ticks) {
        // The lower bound keeps confirmed audio from being reopened, the upper one keeps unsent
        // audio from being dropped. With turn_base_ and replay_from_ at 64000, an offset of 48000
        // bytes gives 112000, but only 99200 if no more was sent. The inner max keeps the bounds
        // in order, as std::clamp requires.
        const auto end = std::clamp(turn_base_ + protocol::ticks_to_bytes(*phrase.end_ticks), replay_from_,
                                    std::max(replay_from_, sent_until_));
        replay_from_ = end;
        // A chunk the phrase ends inside of stays, because its tail is still unconfirmed.
        while (!replay_.empty() && replay_.front().end() <= replay_from_)
            replay_.pop_front();
    }
    RecognitionResult result;
    switch (phrase.kind) {
    case protocol::Phrase::Kind::Recognized:
        // A recognized phrase without text reaches the handler as NoMatch, so RecognizedSpeech
        // implies text.
        result.reason = phrase.text.empty() ? ResultReason::NoMatch : ResultReason::RecognizedSpeech;
        result.text = phrase.text;
        break;
    case protocol::Phrase::Kind::NoMatch:
        result.reason = ResultReason::NoMatch;
        break;
    case protocol::Phrase::Kind::Canceled:
        _cancel(phrase.error);
        return;
    case protocol::Phrase::Kind::Ignored:
    case protocol::Phrase::Kind::Invalid:
        return;
    }
    if (!recognized_)
        return;
    // The handler runs on the session's thread, below Qt's event loop, which an exception must not
    // pass through. A failed handler is logged and recognition goes on.
    try {
        recognized_(result);
    } catch (const std::exception& error) {
        log_warning(std::string("the Recognized handler failed: ") + error.what());
    }
}

// While streaming, the service ending a turn is routine: the next one begins on the same
// connection. While stopping, it is the sign that the last results are in and the socket can
// close.
void RecognitionSession::_on_turn_end() {
    if (phase_ == Phase::Stopping) {
        stop_timer_->stop();
        phase_ = Phase::Closing;
        socket_->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("Normal closure by client"));
        // The same timer now limits the closing handshake.
        stop_timer_->start(options_.close_timeout);
        return;
    }
    if (phase_ != Phase::Streaming)
        return;
    failed_attempts_ = 0;
    // Must come before the new request id and before _begin_turn, since it reports on the old turn
    // under the old id and _begin_turn clears the collected times.
    _send_text("telemetry", "application/json", protocol::telemetry_body(connection_id_, received_in_turn_));
    request_id_ = protocol::new_id();
    _begin_turn();
}

void RecognitionSession::_on_disconnected() {
    assert_thread_of(*this);
    const int code = socket_->closeCode();
    const std::string reason = socket_->closeReason().toStdString();
    switch (phase_) {
    case Phase::Connecting:
        _on_connect_failure();
        return;
    case Phase::Streaming:
        if (code == QWebSocketProtocol::CloseCodeTooMuchData) {
            // The same message would come again after a reconnection.
            _cancel("The speech service sent a message larger than 1 MiB websocket error code: " +
                    std::to_string(code));
            return;
        }
        // Closes that count as fatal end the session at once; others go through the retry count in
        // _connection_failed.
        if (protocol::is_fatal_close(code, socket_->closeReason())) {
            _cancel((reason.empty() ? std::string("The speech service closed the connection") : reason) +
                    " websocket error code: " + std::to_string(code));
            return;
        }
        log_info("the service closed the connection (" + std::to_string(code) + "); reconnecting");
        _connection_failed("the service closed the connection with code " + std::to_string(code), std::nullopt);
        return;
    case Phase::Stopping:
    case Phase::Closing:
        // A connection lost while stopping is not retried: the stop completes, and phrases that
        // had not arrived are given up.
        _finish_stop();
        return;
    case Phase::Idle:
    case Phase::WaitingToReconnect:
    case Phase::Done:
        return;
    }
}

void RecognitionSession::_on_connect_failure() {
    const std::string why =
        socket_error_.isEmpty() ? std::string("the connection closed during the upgrade") : socket_error_.toStdString();
    const auto status = protocol::refused_handshake_status(socket_error_);
    _drop_socket();
    _connection_failed(why, status);
}

// Decides between giving up and retrying. status is set only when the service answered the
// handshake with a refusal. Every path answers start without an error, so a refused key or an
// unreachable service is reported through the Canceled handler and not as an exception from start.
void RecognitionSession::_connection_failed(const std::string& why, std::optional<int> status) {
    connect_timer_->stop();
    turn_open_ = false;
    if (status && !protocol::is_retryable_status(*status)) {
        _resolve_start();
        _cancel(protocol::describe_refusal(*status), *status == 401 || *status == 403);
        return;
    }
    ++failed_attempts_;
    // The count includes the failure just added: with a maximum of 3, two failures are retried and
    // the third cancels.
    if (failed_attempts_ >= options_.max_connection_attempts) {
        _resolve_start();
        _cancel("Unable to contact the speech service after " + std::to_string(failed_attempts_) +
                " attempts: " + (status ? protocol::describe_refusal(*status) : why));
        return;
    }
    // The first attempt's answer ends start; later attempts go on behind the engine's back.
    _resolve_start();
    phase_ = Phase::WaitingToReconnect;
    const auto& delays = options_.retry_delays;
    // The last delay repeats once the list is used up. With delays of 100 and 500 ms, the first
    // failure waits 100 and each later one 500; an empty list retries without delay.
    const auto delay = delays.empty() ? std::chrono::milliseconds(0)
                                      : delays[std::min<std::size_t>(failed_attempts_ - 1, delays.size() - 1)];
    log_info("connection attempt failed (" + why + "); trying again in " + std::to_string(delay.count()) + " ms");
    retry_timer_->start(delay);
}

// Ends the session for good and reports why. Done is set first, so a further call returns at once
// and the handler is called at most once. The promises are answered before the handler runs, so a
// slow handler does not use up the time start is given.
void RecognitionSession::_cancel(const std::string& details, bool key_refused) {
    if (phase_ == Phase::Done)
        return;
    log_warning("recognition canceled: " + details);
    phase_ = Phase::Done;
    _drop_everything();
    _resolve_start();
    // A cancellation can arrive while a stop is waiting for turn.end; without this its caller
    // would wait until the time-out.
    if (stop_done_) {
        stop_done_->set_value();
        stop_done_.reset();
    }
    if (!canceled_)
        return;
    try {
        canceled_(RecognitionResult{ResultReason::Canceled, {}, details, key_refused});
    } catch (const std::exception& error) {
        log_warning(std::string("the Canceled handler failed: ") + error.what());
    }
}

void RecognitionSession::stop(std::shared_ptr<std::promise<void>> done) {
    assert_thread_of(*this);
    stop_done_ = std::move(done);
    if (audio_)
        audio_->stop();
    if (stall_timer_)
        stall_timer_->stop();
    if (phase_ == Phase::Streaming && turn_open_) {
        // The last piece is shorter than a chunk and would otherwise stay unsent, losing the end
        // of the final words.
        if (!partial_.isEmpty()) {
            replay_.push_back({captured_, partial_});
            captured_ += partial_.size();
            partial_.clear();
        }
        // No more audio will come in to earn credits, so the whole backlog is sent at once.
        _pump(true);
        // An empty audio message marks the end of the audio; the service then finishes its phrases
        // and sends turn.end.
        _send_audio({}, QByteArray());
        phase_ = Phase::Stopping;
        stop_timer_->start(options_.stop_timeout);
        return;
    }
    // Without an open turn there is nothing to wait for, and audio still kept for replay is
    // discarded.
    _finish_stop();
}

void RecognitionSession::_finish_stop() {
    phase_ = Phase::Done;
    _drop_everything();
    if (stop_done_) {
        stop_done_->set_value();
        stop_done_.reset();
    }
}

void RecognitionSession::_resolve_start() {
    if (start_done_) {
        start_done_->set_value();
        start_done_.reset();
    }
}

void RecognitionSession::_drop_socket() {
    if (!socket_)
        return;
    QWebSocket* socket = socket_;
    // Cleared before abort(), so a handler comparing against socket_ sees this socket as gone.
    // Deletion is deferred because the call may come from one of the socket's own signals.
    socket_ = nullptr;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

// Can be repeated, as the destructor does after a stop or cancellation: timers are only stopped
// and everything else is tested or empty. The caller sets phase_.
void RecognitionSession::_drop_everything() {
    if (audio_) {
        audio_->stop();
        audio_.reset();
    }
    for (QTimer* timer : {connect_timer_, stop_timer_, retry_timer_, stall_timer_})
        if (timer)
            timer->stop();
    _drop_socket();
    replay_.clear();
}

AzureRecognizer::AzureRecognizer(SpeechConfig config, AudioInputFactory audio, RecognizerOptions options)
    : config_(std::move(config)), audio_(std::move(audio)), options_(std::move(options)) {}

AzureRecognizer::~AzureRecognizer() {
    // stop_continuous_recognition can throw, and an exception must not leave a destructor.
    try {
        stop_continuous_recognition();
    } catch (const std::exception& error) {
        log_warning(std::string("stopping at destruction failed: ") + error.what());
    }
}

// Has to be set before start_continuous_recognition, which copies both handlers into the session;
// a later change does not reach it.
void AzureRecognizer::on_recognized(Handler handler) {
    std::lock_guard lock(lifecycle_);
    recognized_ = std::move(handler);
}

void AzureRecognizer::on_canceled(Handler handler) {
    std::lock_guard lock(lifecycle_);
    canceled_ = std::move(handler);
}

void AzureRecognizer::start_continuous_recognition() {
    std::lock_guard lock(lifecycle_);
    if (started_)
        throw SpeechError("Recognition was already started; make a new recognizer for a new listening period");
    // Stays set even if the start fails, so a failed recognizer cannot be started again either.
    started_ = true;

    thread_ = std::make_unique<QThread>();
    thread_->setObjectName(QStringLiteral("speech I/O"));
    // Created without a parent, since an object with one cannot be moved to another thread.
    session_ = new RecognitionSession(config_, audio_, options_, recognized_, canceled_);
    session_->moveToThread(thread_.get());
    thread_->start();

    // Shared with the queued call, so the session can still answer after this function has stopped
    // waiting.
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    QMetaObject::invokeMethod(
        session_, [session = session_, done] { session->start(done); }, Qt::QueuedConnection);
    // The session answers within the connect time-out; the margin covers a machine under load.
    if (result.wait_for(options_.connect_timeout + std::chrono::seconds(5)) != std::future_status::ready) {
        _shut_down();
        throw SpeechError("The speech service did not answer in time");
    }
    try {
        // Rethrows what _refuse_start stored. A normal return does not prove a connection: a first
        // attempt that failed and will be retried returns here too.
        result.get();
    } catch (...) {
        _shut_down();
        throw;
    }
}

void AzureRecognizer::stop_continuous_recognition() {
    std::lock_guard lock(lifecycle_);
    if (!session_)
        return;
    // Waiting here for the session would block the very thread that has to answer.
    if (QThread::currentThread() == thread_.get())
        throw SpeechError("Recognition cannot be stopped from its own handlers");
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    QMetaObject::invokeMethod(
        session_, [session = session_, done] { session->stop(done); }, Qt::QueuedConnection);
    // The limit adds up both stages of the stop timer plus a margin. Running out is only logged,
    // because the session is deleted below in either case.
    if (result.wait_for(options_.stop_timeout + options_.close_timeout + std::chrono::seconds(2)) !=
        std::future_status::ready)
        log_warning("the speech thread did not finish stopping in time");
    _shut_down();
}

// The order matters: the deletion needs the thread's event loop, so the loop is ended only
// afterwards, and the QThread object goes last, once its thread has finished. Like any blocking
// call to that thread, this must come from another one.
void AzureRecognizer::_shut_down() {
    if (!thread_)
        return;
    if (session_) {
        // The session's sockets and timers belong to its thread, so it must be deleted there.
        QMetaObject::invokeMethod(
            session_, [session = session_] { delete session; }, Qt::BlockingQueuedConnection);
        session_ = nullptr;
    }
    thread_->quit();
    thread_->wait();
    thread_.reset();
}

} // namespace ozmi::speech
