#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The cloud speech service's WebSocket protocol for continuous recognition: building the client's messages and
// reading the service's. Pure functions, so that every byte is testable without a socket.
namespace ozmi::speech::protocol {

// 16 kHz, mono, signed 16-bit little-endian: the only PCM shape the service accepts on this route.
constexpr int SAMPLE_RATE = 16000;
constexpr int BYTES_PER_SECOND = SAMPLE_RATE * 2;
// 100 ms of audio per message, as the service's own clients send; the service caps a message at 8192 bytes.
constexpr int CHUNK_BYTES = BYTES_PER_SECOND / 10;
// Service offsets are in 100-nanosecond ticks.
constexpr std::int64_t TICKS_PER_SECOND = 10'000'000;
// The largest message accepted from the service, in one frame or several; its own are a few KiB.
constexpr std::int64_t MAX_SERVICE_MESSAGE_BYTES = 1024 * 1024;

// 32 upper-case hex digits without dashes: the only form the service takes for request and connection ids.
std::string new_id();

// ISO 8601 in UTC with milliseconds, "2026-12-20T19:42:46.118Z".
std::string timestamp(std::chrono::system_clock::time_point when);

// "Path", "X-RequestId", "X-Timestamp", then "Content-Type" when given, a blank line and the body.
QByteArray text_message(std::string_view path, std::string_view request_id, std::string_view content_type,
                        std::string_view body, std::chrono::system_clock::time_point when);

// A big-endian 16-bit length of the header block, the header block without a blank line, then the payload.
QByteArray audio_message(std::string_view request_id, std::string_view content_type, const QByteArray& payload,
                         std::chrono::system_clock::time_point when);

// The 44-byte RIFF header that opens every turn's audio; its sizes are zero because the stream has no end yet.
QByteArray wav_header();

std::string speech_config_body();
// The universal v2 route needs the recognition mode in the context; the v1 routes take it from the path.
std::string speech_context_body(std::string_view language, bool universal_route);
// The receive times of the ended turn's messages by path.
std::string telemetry_body(std::string_view connection_id,
                           const std::map<std::string, std::vector<std::string>>& received);

// The WebSocket URL for {endpoint}, with the language and the simple output format added unless the endpoint
// names them already.
QString recognition_url(const std::string& endpoint, const std::string& language);

struct ServiceMessage {
    // In lower case, as paths are compared.
    std::string path;
    // In upper case, as request ids are compared.
    std::string request_id;
    // Names in lower case.
    std::map<std::string, std::string> headers;
    std::string body;
};

// Splits a text frame at its first blank line; a frame without one is all headers. Empty when the frame has no
// Path header.
std::optional<ServiceMessage> parse_service_message(std::string_view frame);

struct Phrase {
    enum class Kind {
        Recognized, // a final result; {text} may still be empty
        NoMatch,    // nothing recognisable: no-match, initial silence, babble
        Canceled,   // the service gave up on the turn
        Ignored,    // a status the service's own clients drop (end of dictation)
        Invalid     // not the service's JSON
    };
    Kind kind = Kind::Invalid;
    std::string text;
    // For Canceled and Invalid: why, in words for the user.
    std::string error;
    // Where the phrase ends in the turn's audio, in ticks; empty when the service gave no offsets.
    std::optional<std::int64_t> end_ticks;
};

// Reads the body of a speech.phrase message.
Phrase parse_phrase(std::string_view body);

// The close codes after which reconnecting cannot help: protocol errors and payloads the service rejects.
// {reason} is the close reason as the socket reports it.
bool is_fatal_close(int code, const QString& reason = {});

// The HTTP status of a refused WebSocket upgrade, found in the socket's error text; empty when there is none.
std::optional<int> refused_handshake_status(const QString& error_text);

// Whether a refused upgrade is worth trying again (throttling and server trouble) or a fault of ours.
bool is_retryable_status(int status);

// Words for the user about a refused upgrade, naming its kind and status.
std::string describe_refusal(int status);

// Bytes of 16 kHz mono audio for a span of ticks, rounded down to whole samples.
std::int64_t ticks_to_bytes(std::int64_t ticks);

} // namespace ozmi::speech::protocol
