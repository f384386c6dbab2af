/*
 * Acts as a scripted speech recognition service over WebSocket and checks the client's side of the
 * protocol. Each TCP connection is read first as plain HTTP, so the upgrade can be recorded and
 * possibly refused, and is then handed to the WebSocket server. Messages are recorded and checked;
 * breaches go into a list of violations for the test to inspect. Audio samples carry block
 * numbers, which tell the service which scripted utterances have been heard in full and whether
 * confirmed audio is sent again. The service lives on its own thread; the public class reads its
 * results under a mutex and runs everything else there through blocking calls.
 */
#include "fakes/fake_speech_server.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

namespace ozmi::test {

namespace {

// A tick is 100 ns, so at 16 kHz a sample lasts 10,000,000 / 16,000 = 625 ticks. A block of 1600
// samples is a tenth of a second, or 1,000,000 ticks.
constexpr int SAMPLES_PER_BLOCK = 1600;
constexpr std::int64_t TICKS_PER_SAMPLE = 625;

std::string lower(std::string text) {
    // The parameter is an unsigned char because tolower is undefined for negative values, which a
    // plain char may hold for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool is_no_dash_id(const std::string& id) {
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-F]{32}$"));
    return pattern.match(QString::fromStdString(id)).hasMatch();
}

// Checks the form only, not the calendar: UTC with a Z and an optional fraction of one to seven
// digits, such as "2024-05-01T10:00:00.1234567Z".
bool is_timestamp(const std::string& text) {
    static const QRegularExpression pattern(
        QStringLiteral("^20[2-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9](\\.[0-9]{1,7})?Z$"));
    return pattern.match(QString::fromStdString(text)).hasMatch();
}

const QByteArray& expected_wav_header() {
    static const QByteArray header = [] {
        const unsigned char bytes[44] = {'R', 'I', 'F', 'F', 0,  0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                                         ' ', 16,  0,   0,   0,  1, 0,   1,   0,   0x80, 0x3e, 0,   0,   0x00, 0x7d,
                                         0,   0,   2,   0,   16, 0, 'd', 'a', 't', 'a',  0,    0,   0,   0};
        // The length is given explicitly because the header contains zero bytes, at which a C
        // string would end.
        return QByteArray(reinterpret_cast<const char*>(bytes), 44);
    }();
    return header;
}

// "Name: value" lines separated by CRLF; false when a line is not of that form.
bool parse_headers(const std::string& block, std::map<std::string, std::string>& headers) {
    std::size_t at = 0;
    // The last line needs its CRLF too, so callers must leave it in the block. An empty block
    // succeeds with no headers.
    while (at < block.size()) {
        const auto end = block.find("\r\n", at);
        if (end == std::string::npos)
            return false;
        const std::string line = block.substr(at, end - at);
        const auto colon = line.find(": ");
        if (colon == std::string::npos || colon == 0)
            return false;
        // Names are lowered for look-up, values kept as sent. A repeated name keeps its last
        // value, and a failure further on leaves the headers read so far in the map.
        headers[lower(line.substr(0, colon))] = line.substr(colon + 2);
        at = end + 2;
    }
    return true;
}

// The first half of {text}, ending on a character boundary so that the hypothesis stays valid UTF-8.
std::string first_half(const std::string& text) {
    std::size_t cut = text.size() / 2;
    // UTF-8 continuation bytes have the form 10xxxxxx. For "éa", three bytes long, the cut starts
    // at 1, inside the é, and moves back to 0, giving an empty half.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

} // namespace

// All work happens on the thread this object is moved to, so its private state needs no lock. Only
// the public fields below mutex_ are shared with the test's thread.
class FakeSpeechService final : public QObject {
public:
    FakeSpeechService(std::string key, FakeSpeechServer::Script script)
        : key_(std::move(key)), script_(std::move(script)) {}

    // The accepted sockets belong to the service; their handlers point into connections_state_, so they are cut
    // off before the sockets go.
    ~FakeSpeechService() override {
        for (auto& connection : connections_state_) {
            QObject::disconnect(connection->socket, nullptr, this, nullptr);
            delete connection->socket;
        }
    }

    // Must run on the service's own thread, since the servers created here belong to the thread
    // that creates them. The WebSocket server never listens itself; it only receives sockets that
    // _on_tcp passes on.
    void listen() {
        tcp_ = new QTcpServer(this);
        websockets_ = new QWebSocketServer(QStringLiteral("fake speech"), QWebSocketServer::NonSecureMode, this);
        QObject::connect(tcp_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = tcp_->nextPendingConnection())
                _on_tcp(socket);
        });
        QObject::connect(websockets_, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* socket = websockets_->nextPendingConnection())
                _on_websocket(socket);
        });
        // Port 0 lets the system choose. port_ is written once, before the constructor's blocking
        // call returns, so port() can be read without the lock.
        tcp_->listen(QHostAddress::LocalHost, 0);
        port_ = tcp_->serverPort();
    }

    std::uint16_t port() const { return port_; }

    // Guards the fields from here to connections_. It is not recursive, so _violation and _record
    // must not be called while it is held.
    mutable std::mutex mutex_;
    std::vector<FakeSpeechServer::Handshake> handshakes_;
    std::vector<FakeSpeechServer::Message> messages_;
    std::vector<std::string> violations_;
    std::map<int, int> close_codes_;
    std::vector<QByteArray> turn_audio_;
    int connections_ = 0;

    // Must run on the service's thread. It speaks on the newest connection and uses that
    // connection's current turn; with no connection yet, nothing is sent and only the time is
    // returned. confirmed_block_ stays as it was.
    std::chrono::steady_clock::time_point send_phrase_now(const std::string& text) {
        if (!connections_state_.empty()) {
            Connection& c = *connections_state_.back();
            // Like the real service, the phrase ends where the audio heard so far ends, which confirms that audio;
            // otherwise a long run of such phrases would look to the client like a service that confirms nothing.
            _send(c, "speech.phrase",
                  nlohmann::json{{"RecognitionStatus", "Success"},
                                 {"DisplayText", text},
                                 {"Offset", 0},
                                 {"Duration", c.turn_samples * TICKS_PER_SAMPLE}}
                      .dump());
            // Pushes the frame towards the socket before the clock is read, so that the returned
            // time marks the sending and not a later pass of the event loop.
            c.socket->flush();
        }
        return std::chrono::steady_clock::now();
    }

private:
    // What the service knows about one WebSocket. The signal handlers keep pointers to it, so each
    // is allocated separately and stays until the service goes, even after its socket has closed.
    struct Connection {
        int index = 0;
        QWebSocket* socket = nullptr;
        bool config_seen = false;
        bool first_message = true;
        std::string turn_id; // the request id of the turn begun by the latest speech.context
        bool header_seen = false;
        bool audio_ended = false;
        std::string ended_turn_id; // the turn the service last ended, for its telemetry
        std::int64_t samples = 0;  // on this connection
        // Restarted by every speech.context, because offsets in phrases count from the start of
        // the turn; samples above runs on over all turns of the connection.
        std::int64_t turn_samples = 0;
        // Per block number: how many of its samples this turn has brought, and below, at which
        // sample of the turn it began.
        std::map<int, int> block_samples;
        std::map<int, std::int64_t> block_start;
        // Positions in script_.closes that have already fired on this connection.
        std::set<std::size_t> closes_done;
        int turn_audio_index = -1;
    };

    void _violation(const Connection& c, const std::string& what) {
        std::lock_guard lock(mutex_);
        violations_.push_back("connection " + std::to_string(c.index) + ": " + what);
    }

    void _on_tcp(QTcpSocket* socket) {
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            // Only peeks, because the WebSocket server must still find the whole request in the
            // socket. If the blank line has not arrived, the next readyRead looks again from the
            // start.
            const QByteArray request = socket->peek(16384);
            const auto end = request.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            // Stops this handler before the hand-over; otherwise every later WebSocket frame would
            // be examined as an HTTP request.
            socket->disconnect(this);
            // Refused upgrades count too. With handshake_statuses {503, 0}, the first attempt is
            // refused with 503 and the second accepted, as are all after the end of the list.
            const int attempt = upgrades_++;
            const int status = attempt < static_cast<int>(script_.handshake_statuses.size())
                                   ? script_.handshake_statuses[static_cast<std::size_t>(attempt)]
                                   : 0;
            _record_handshake(request.left(end));
            if (status != 0) {
                socket->write("HTTP/1.1 " + QByteArray::number(status) +
                              " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                socket->disconnectFromHost();
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                return;
            }
            websockets_->handleConnection(socket);
        });
    }

    void _record_handshake(const QByteArray& head) {
        FakeSpeechServer::Handshake handshake;
        const QList<QByteArray> lines = head.split('\n');
        if (!lines.isEmpty()) {
            const QList<QByteArray> request_line = lines[0].trimmed().split(' ');
            if (request_line.size() >= 2)
                handshake.target = request_line[1].toStdString();
        }
        for (qsizetype i = 1; i < lines.size(); ++i) {
            // Trimming removes the CR that splitting at LF leaves behind.
            const QByteArray line = lines[i].trimmed();
            const auto colon = line.indexOf(':');
            if (colon > 0)
                handshake.headers[lower(line.left(colon).trimmed().toStdString())] =
                    line.mid(colon + 1).trimmed().toStdString();
        }
        std::vector<std::string> faults;
        // A missing header reads as an empty string, and this way of looking it up also leaves an
        // empty entry in the recorded headers. The Authorization check uses count so as not to
        // create one.
        if (handshake.headers["ocp-apim-subscription-key"] != key_)
            faults.push_back("the upgrade lacks the subscription key header");
        // An empty key is skipped because it would be found in every target.
        if (!key_.empty() && handshake.target.find(key_) != std::string::npos)
            faults.push_back("the key is in the URL");
        if (handshake.headers.count("authorization"))
            faults.push_back("the upgrade sends an Authorization header");
        const std::string connection_id = handshake.headers["x-connectionid"];
        if (!is_no_dash_id(connection_id))
            faults.push_back("X-ConnectionId is not 32 upper-case hex digits: " + connection_id);
        // The first id seen is the reference for the service's whole life, whichever upgrade
        // brought it, refused ones included.
        if (!first_connection_id_.empty() && connection_id != first_connection_id_)
            faults.push_back("X-ConnectionId changed on reconnecting");
        if (first_connection_id_.empty())
            first_connection_id_ = connection_id;
        const QUrlQuery query(QUrl(QString::fromStdString(handshake.target)).query());
        if (query.queryItemValue(QStringLiteral("language")) != QStringLiteral("en-US"))
            faults.push_back("the URL does not ask for language=en-US");
        std::lock_guard lock(mutex_);
        handshakes_.push_back(std::move(handshake));
        // The handshake has just been added, so size() - 1 is its own index, and the number in the
        // text matches its place in handshakes().
        for (auto& fault : faults)
            violations_.push_back("upgrade " + std::to_string(handshakes_.size() - 1) + ": " + fault);
    }

    void _on_websocket(QWebSocket* socket) {
        auto connection = std::make_unique<Connection>();
        connection->socket = socket;
        {
            std::lock_guard lock(mutex_);
            connection->index = connections_++;
        }
        Connection* c = connection.get();
        connections_state_.push_back(std::move(connection));
        QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                         [this, c](const QString& text) { _on_text(*c, text.toStdString()); });
        QObject::connect(socket, &QWebSocket::binaryMessageReceived, this,
                         [this, c](const QByteArray& frame) { _on_binary(*c, frame); });
        // Runs whichever side ended the connection, so closes made by the script are entered here
        // as well.
        QObject::connect(socket, &QWebSocket::disconnected, this, [this, c] {
            std::lock_guard lock(mutex_);
            close_codes_[c->index] = c->socket->closeCode();
        });
    }

    // Called before the content checks, so that a message which breaks the protocol can still be
    // seen in messages(). Without the header in question, path or request_id stays empty.
    void _record(const Connection& c, bool binary, const std::map<std::string, std::string>& headers, QByteArray body) {
        FakeSpeechServer::Message message;
        message.connection = c.index;
        message.binary = binary;
        message.headers = headers;
        if (const auto it = headers.find("path"); it != headers.end())
            message.path = it->second;
        if (const auto it = headers.find("x-requestid"); it != headers.end())
            message.request_id = it->second;
        message.body = std::move(body);
        message.received = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
    }

    // Returns false only when there is no Path, as the callers then cannot tell what the message
    // is. Other faults are noted and the message is processed all the same.
    bool _check_common(Connection& c, const std::map<std::string, std::string>& headers, const char* kind) {
        const auto path = headers.find("path");
        if (path == headers.end() || path->second.empty()) {
            _violation(c, std::string(kind) + " message without Path");
            return false;
        }
        const auto id = headers.find("x-requestid");
        if (id == headers.end() || !is_no_dash_id(id->second))
            _violation(c, path->second + ": X-RequestId is not 32 upper-case hex digits");
        const auto time = headers.find("x-timestamp");
        if (time == headers.end() || !is_timestamp(time->second))
            _violation(c, path->second + ": X-Timestamp is missing or not ISO 8601 UTC");
        if (c.first_message && path->second != "speech.config")
            _violation(c, "the first message is " + path->second + ", not speech.config");
        // Cleared by the first message that has a Path; one without leaves the check pending for
        // the next.
        c.first_message = false;
        return true;
    }

    void _on_text(Connection& c, const std::string& frame) {
        const auto split = frame.find("\r\n\r\n");
        std::map<std::string, std::string> headers;
        // Keeps the CRLF that ends the last header, which parse_headers requires. In "Path:
        // a\r\n\r\n{}" the split is at 7, the block is the first 9 characters and the body starts
        // at 11.
        if (split == std::string::npos || !parse_headers(frame.substr(0, split + 2), headers)) {
            _violation(c, "a text message without a well-formed header block");
            _record(c, false, headers, QByteArray::fromStdString(frame));
            return;
        }
        const std::string body = frame.substr(split + 4);
        _record(c, false, headers, QByteArray::fromStdString(body));
        if (!_check_common(c, headers, "text"))
            return;
        const std::string path = headers["path"];
        const std::string id = headers["x-requestid"];
        // With exceptions turned off, a bad body gives a discarded value, which is noted as a
        // violation instead of throwing inside a Qt signal handler.
        const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
        if (json.is_discarded())
            _violation(c, path + ": the body is not JSON");
        // Tests only the beginning, so a charset parameter may follow.
        if (headers["content-type"].rfind("application/json", 0) != 0)
            _violation(c, path + ": Content-Type is not application/json");

        if (path == "speech.config") {
            if (c.config_seen)
                _violation(c, "speech.config sent twice on one connection");
            c.config_seen = true;
        } else if (path == "speech.context") {
            if (!c.config_seen)
                _violation(c, "speech.context before speech.config");
            if (finished_ids_.count(id))
                _violation(c, "a request id of a finished turn was used again");
            if (!json.is_discarded() && json.value("/phraseDetection/language"_json_pointer, std::string()) != "en-US")
                _violation(c, "speech.context does not name the language en-US");
            // A turn's id is retired when the next speech.context on the same connection replaces
            // it. The set is shared by all connections, so a retired id is also refused after a
            // reconnect.
            if (!c.turn_id.empty())
                finished_ids_.insert(c.turn_id);
            c.turn_id = id;
            // A new turn starts without header, audio or block counts, so an utterance must be
            // heard in full within one turn. c.samples is left alone because the scripted closes
            // count over the whole connection.
            c.header_seen = false;
            c.audio_ended = false;
            c.turn_samples = 0;
            c.block_samples.clear();
            c.block_start.clear();
        } else if (path == "telemetry") {
            // Compared with the turn that ended rather than the current one, since a new
            // speech.context may arrive before the old turn's telemetry.
            if (id != c.ended_turn_id)
                _violation(c, "telemetry names another turn than the one that ended");
        } else {
            _violation(c, "unknown client path " + path);
        }
    }

    void _on_binary(Connection& c, const QByteArray& frame) {
        if (frame.size() < 2) {
            _violation(c, "a binary message shorter than its length field");
            return;
        }
        // The header length is two bytes, high byte first: 0x01 0x02 means 258. The casts keep
        // bytes from 0x80 up from turning negative.
        const int length = (static_cast<unsigned char>(frame[0]) << 8) | static_cast<unsigned char>(frame[1]);
        if (2 + length > frame.size()) {
            _violation(c, "a binary header block longer than the message");
            return;
        }
        const std::string block = frame.mid(2, length).toStdString();
        std::map<std::string, std::string> headers;
        // Unlike a text message, the block ends with the CRLF of its last header and has no blank
        // line. A frame that fails here is not recorded in messages_.
        if (block.find("\r\n\r\n") != std::string::npos || !parse_headers(block, headers)) {
            _violation(c, "a binary header block that is not CRLF-terminated headers without a blank line");
            return;
        }
        const QByteArray payload = frame.mid(2 + length);
        _record(c, true, headers, payload);
        if (!_check_common(c, headers, "binary"))
            return;
        if (headers["path"] != "audio") {
            _violation(c, "a binary message with path " + headers["path"]);
            return;
        }
        if (headers["x-requestid"] != c.turn_id) {
            _violation(c, "audio for a request id without speech.context");
            return;
        }
        if (c.audio_ended) {
            _violation(c, "audio after the end of the turn's audio");
            return;
        }
        if (!c.header_seen) {
            // Set even when the header turns out wrong, so that one bad header is reported once
            // and the following messages are checked as PCM.
            c.header_seen = true;
            if (headers["content-type"] != "audio/x-wav")
                _violation(c, "the turn's first audio message lacks Content-Type: audio/x-wav");
            if (payload != expected_wav_header())
                _violation(c, "the turn's first audio message is not the 16 kHz mono 16-bit WAV header");
            {
                std::lock_guard lock(mutex_);
                // Opens this turn's entry, to which only PCM is added; the WAV header is left out.
                turn_audio_.emplace_back();
                c.turn_audio_index = static_cast<int>(turn_audio_.size()) - 1;
            }
            if (!script_.silent)
                _send(c, "turn.start", R"({"context":{"serviceTag":"FAKE"}})");
            // The raw frames go out once in the service's life, in the first turn whose audio
            // begins, even if the script is silent.
            if (!raw_frames_sent_) {
                raw_frames_sent_ = true;
                // Copied so that the placeholders are filled in without changing the script.
                for (std::string raw : script_.raw_frames_in_turn) {
                    for (const auto& [pattern, id] : {std::pair{std::string("{rid_lower}"), lower(c.turn_id)},
                                                      std::pair{std::string("{rid}"), c.turn_id}})
                        for (auto at = raw.find(pattern); at != std::string::npos; at = raw.find(pattern))
                            raw.replace(at, pattern.size(), id);
                    c.socket->sendTextMessage(QString::fromStdString(raw));
                }
            }
            return;
        }
        if (headers.count("content-type"))
            _violation(c, "a PCM chunk with a Content-Type");
        // An empty payload marks the end of the turn's audio. A silent script still notes it, so
        // later audio is a violation, but sends no reply.
        if (payload.isEmpty()) {
            c.audio_ended = true;
            if (!script_.silent)
                QTimer::singleShot(script_.stop_reply_delay, this, [this, socket = c.socket, id = c.turn_id] {
                    // The turn is looked up again when the timer fires. If the client has begun
                    // another one on this socket by then, its id no longer matches and the late
                    // reply is dropped.
                    for (auto& other : connections_state_)
                        if (other->socket == socket && other->turn_id == id) {
                            _send(*other, "speech.endDetected", R"({"Offset":0})");
                            _end_turn(*other);
                        }
                });
            return;
        }
        if (payload.size() % 2 != 0 || payload.size() > 8192)
            _violation(c, "a PCM chunk of " + std::to_string(payload.size()) + " bytes");
        {
            std::lock_guard lock(mutex_);
            turn_audio_[static_cast<std::size_t>(c.turn_audio_index)].append(payload);
        }
        _hear(c, payload);
    }

    void _hear(Connection& c, const QByteArray& pcm) {
        const auto* samples = reinterpret_cast<const std::int16_t*>(pcm.constData());
        const auto count = pcm.size() / 2;
        for (qsizetype i = 0; i < count; ++i) {
            const int value = samples[i];
            // Reverses block_audio(): value 1 is block 0, value 2 is block 1. Zero belongs to no
            // block but still moves the turn's clock on, so after 800 zeros block 0 starts at
            // sample 800.
            if (value > 0) {
                const int block = value - 1;
                if (block <= confirmed_block_)
                    replayed_confirmed_ = true;
                if (!c.block_start.count(block))
                    c.block_start[block] = c.turn_samples;
                ++c.block_samples[block];
            }
            ++c.turn_samples;
        }
        c.samples += count;
        // The flag collects all repeated samples of a chunk into a single violation.
        if (replayed_confirmed_) {
            replayed_confirmed_ = false;
            _violation(c, "audio already covered by a final phrase was sent again");
        }
        if (!script_.silent)
            _recognise(c);
        // Comes after _recognise, so phrases completed by this chunk are sent before the
        // connection is closed. With after_blocks 3 the close is due once 4800 samples have
        // arrived on the connection, zeros included.
        for (std::size_t i = 0; i < script_.closes.size(); ++i) {
            const auto& close = script_.closes[i];
            if (close.connection == c.index && !c.closes_done.count(i) &&
                c.samples >= static_cast<std::int64_t>(close.after_blocks) * SAMPLES_PER_BLOCK) {
                c.closes_done.insert(i);
                // Code 0 drops the connection without a closing handshake. The disconnected
                // handler takes mutex_, so the lock must not be held here.
                if (close.code == 0)
                    c.socket->abort();
                else
                    c.socket->close(static_cast<QWebSocketProtocol::CloseCode>(close.code),
                                    QString::fromStdString(close.reason));
                return;
            }
        }
    }

    void _recognise(Connection& c) {
        // Progress is kept for the service, not per connection: after a reconnect, recognition
        // goes on with the first utterance that has had no phrase yet.
        while (next_utterance_ < script_.utterances.size()) {
            const auto& u = script_.utterances[next_utterance_];
            for (int block = u.first_block; block <= u.last_block; ++block)
                if (c.block_samples[block] < SAMPLES_PER_BLOCK)
                    return;
            // For blocks 2 to 3 in a turn that began with block 0, start is 3200 and end 4800 +
            // 1600 = 6400, which gives an Offset and a Duration of 2,000,000 ticks each.
            const std::int64_t start = c.block_start[u.first_block];
            const std::int64_t end = c.block_start[u.last_block] + SAMPLES_PER_BLOCK;
            nlohmann::json phrase{{"RecognitionStatus", u.status},
                                  {"Offset", start * TICKS_PER_SAMPLE},
                                  {"Duration", (end - start) * TICKS_PER_SAMPLE}};
            // Only a successful phrase carries text and is preceded by a hypothesis. Other
            // statuses are sent alone, yet confirm their blocks just the same.
            if (u.status == "Success") {
                phrase["DisplayText"] = u.text;
                _send(c, "speech.hypothesis",
                      nlohmann::json{{"Text", first_half(u.text)},
                                     {"Offset", start * TICKS_PER_SAMPLE},
                                     {"Duration", 0}}
                          .dump());
            }
            _send(c, "speech.phrase", phrase.dump());
            confirmed_block_ = std::max(confirmed_block_, u.last_block);
            ++next_utterance_;
            if (u.end_turn) {
                _send(c, "speech.endDetected", R"({"Offset":0})");
                _end_turn(c);
                // Leaves further utterances for the next chunk, so that nothing is sent right
                // behind turn.end.
                return;
            }
        }
    }

    void _end_turn(Connection& c) {
        _send(c, "turn.end", "");
        // turn_id stays in place, so audio the client had already sent for this turn still counts
        // as its own until the next speech.context.
        c.ended_turn_id = c.turn_id;
    }

    void _send(Connection& c, const std::string& path, const std::string& body) {
        // Every reply carries the id of the connection's current turn, so whoever answers for a
        // certain turn must first make sure that it is still the current one.
        std::string frame = "X-RequestId: " + c.turn_id + "\r\nPath: " + path +
                            "\r\nContent-Type: application/json; charset=utf-8\r\n\r\n" + body;
        c.socket->sendTextMessage(QString::fromStdString(frame));
    }

    std::string key_;
    FakeSpeechServer::Script script_;
    QTcpServer* tcp_ = nullptr;
    QWebSocketServer* websockets_ = nullptr;
    std::uint16_t port_ = 0;
    int upgrades_ = 0;
    std::string first_connection_id_;
    std::set<std::string> finished_ids_;
    std::vector<std::unique_ptr<Connection>> connections_state_;
    std::size_t next_utterance_ = 0;
    // The highest block covered by a scripted phrase, on any connection; -1 until there is one.
    int confirmed_block_ = -1;
    bool replayed_confirmed_ = false;
    bool raw_frames_sent_ = false;
};

FakeSpeechServer::FakeSpeechServer(std::string key) : FakeSpeechServer(std::move(key), Script{}) {}

FakeSpeechServer::FakeSpeechServer(std::string key, Script script) {
    thread_ = new QThread;
    thread_->setObjectName(QStringLiteral("fake speech service"));
    service_ = new FakeSpeechService(std::move(key), std::move(script));
    // Moved before it has children or sockets, and by the thread that still owns it, as Qt
    // demands. The blocking call then returns only when the port is known, so url() works straight
    // after construction.
    service_->moveToThread(thread_);
    thread_->start();
    QMetaObject::invokeMethod(
        service_, [service = service_] { service->listen(); }, Qt::BlockingQueuedConnection);
}

FakeSpeechServer::~FakeSpeechServer() {
    // The service is deleted on its own thread, where its sockets and timers live. This has to
    // come before quit(), because without a running event loop the blocking call would never
    // return.
    QMetaObject::invokeMethod(
        service_, [service = service_] { delete service; }, Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
    delete thread_;
}

std::string FakeSpeechServer::url(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(service_->port()) + path;
}

// This and the getters below return copies, so a test can go through them while the service
// continues to record.
std::vector<FakeSpeechServer::Handshake> FakeSpeechServer::handshakes() const {
    std::lock_guard lock(service_->mutex_);
    return service_->handshakes_;
}

std::vector<FakeSpeechServer::Message> FakeSpeechServer::messages() const {
    std::lock_guard lock(service_->mutex_);
    return service_->messages_;
}

std::vector<std::string> FakeSpeechServer::violations() const {
    std::lock_guard lock(service_->mutex_);
    return service_->violations_;
}

std::map<int, int> FakeSpeechServer::client_close_codes() const {
    std::lock_guard lock(service_->mutex_);
    return service_->close_codes_;
}

std::vector<QByteArray> FakeSpeechServer::turn_audio() const {
    std::lock_guard lock(service_->mutex_);
    return service_->turn_audio_;
}

int FakeSpeechServer::connections() const {
    std::lock_guard lock(service_->mutex_);
    return service_->connections_;
}

std::chrono::steady_clock::time_point FakeSpeechServer::send_phrase_now(const std::string& text) {
    std::chrono::steady_clock::time_point sent;
    // Capturing by reference works because the call blocks until the lambda has run. It must not
    // come from the service's own thread, where waiting would deadlock.
    QMetaObject::invokeMethod(
        service_, [&] { sent = service_->send_phrase_now(text); }, Qt::BlockingQueuedConnection);
    return sent;
}

// Makes audio that _hear can trace: block_audio(2) is 6400 bytes, 1600 samples of value 1 and then
// 1600 of value 2. Numbering from 1 keeps 0 free for silence, and the 16-bit samples limit a
// recording to 32767 blocks.
QByteArray FakeSpeechServer::block_audio(int blocks) {
    QByteArray pcm(static_cast<qsizetype>(blocks) * SAMPLES_PER_BLOCK * 2, '\0');
    auto* samples = reinterpret_cast<std::int16_t*>(pcm.data());
    for (int block = 0; block < blocks; ++block)
        std::fill_n(samples + static_cast<std::ptrdiff_t>(block) * SAMPLES_PER_BLOCK, SAMPLES_PER_BLOCK,
                    static_cast<std::int16_t>(block + 1));
    return pcm;
}

} // namespace ozmi::test
