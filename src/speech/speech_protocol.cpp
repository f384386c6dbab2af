/*
 * Builds and reads the messages of the speech service's WebSocket protocol, and judges why a
 * connection was refused or closed. Outgoing frames share header_block: text_message adds a blank
 * line and a body, audio_message a length in front and raw audio behind. parse_service_message
 * splits an incoming frame into path, headers and body, and parse_phrase reads the JSON body of a
 * phrase. The end of a phrase is given in ticks, which ticks_to_bytes turns into a position in the
 * audio. The functions remember nothing between calls, so ids and the order of messages are the
 * caller's concern.
 */
#include "speech/speech_protocol.h"
#include "base/text.h"

#include "base/version.h"
#include "speech/wav_clip.h"

#include <QRegularExpression>
#include <QSysInfo>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>
#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

namespace ozmi::speech::protocol {
namespace {

// Each line ends in CRLF, the last one too, but the blank line that closes the headers of a text
// message is left to text_message. An empty content_type leaves its header out. Values are written
// as given, so they must not contain a line break.
std::string header_block(std::string_view path, std::string_view request_id, std::string_view content_type,
                         std::chrono::system_clock::time_point when) {
    std::string block;
    block.reserve(160);
    block.append("Path: ").append(path).append("\r\n");
    block.append("X-RequestId: ").append(request_id).append("\r\n");
    block.append("X-Timestamp: ").append(timestamp(when)).append("\r\n");
    if (!content_type.empty())
        block.append("Content-Type: ").append(content_type).append("\r\n");
    return block;
}

// Offsets come as numbers, and in some of the service's samples as numeric strings.
std::optional<std::int64_t> read_ticks(const nlohmann::json& value) {
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float()) {
        // A cast of a value beyond the 64-bit range (or of NaN) has no defined result; no audio is that long.
        const double ticks = value.get<double>();
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // as well. The bounds lie just inside the 64-bit limit of about 9.22e18.
        if (!(ticks > -9.2e18 && ticks < 9.2e18))
            return std::nullopt;
        return static_cast<std::int64_t>(ticks);
    }
    if (value.is_string()) {
        try {
            size_t used = 0;
            const std::string text = value.get<std::string>();
            const long long ticks = std::stoll(text, &used);
            // stoll stops at the first character that does not belong to the number: for "120ms"
            // it returns 120 with used at 3 of 5, and the text is refused. Text without a number,
            // or with one out of range, makes it throw, which also ends in no value.
            if (used == text.size())
                return ticks;
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

// The numeric form of RecognitionStatus follows the order of the service's enumeration.
constexpr std::array<std::string_view, 9> STATUS_NAMES = {"Success",         "NoMatch",    "InitialSilenceTimeout",
                                                          "BabbleTimeout",   "Error",      "EndOfDictation",
                                                          "TooManyRequests", "BadRequest", "Forbidden"};

} // namespace

// Id128 gives 32 hexadecimal digits without braces or hyphens. They are upper case, as
// parse_service_message makes the request ids it receives, so that the two can be compared
// directly.
std::string new_id() {
    return QUuid::createUuid().toString(QUuid::Id128).toUpper().toStdString();
}

std::string timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Seconds and milliseconds come from the same count, so they cannot disagree: 1500 ms gives
    // second 1 and the fraction .500.
    const auto millis = duration_cast<milliseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm utc{};
    // Writes into the local utc, where gmtime would use a buffer shared between threads.
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis % 1000));
    return text;
}

QByteArray text_message(std::string_view path, std::string_view request_id, std::string_view content_type,
                        std::string_view body, std::chrono::system_clock::time_point when) {
    std::string frame = header_block(path, request_id, content_type, when);
    // header_block has already ended its last line, so this CRLF makes the blank line between
    // headers and body. It is there even when the body is empty.
    frame.append("\r\n").append(body);
    return QByteArray(frame.data(), static_cast<qsizetype>(frame.size()));
}

// The frame starts with the length of the header block in two bytes, high byte first. That length
// counts neither itself nor the audio: a block of 300 bytes gives 0x01 0x2C, and the audio begins
// at byte 302. No blank line follows the headers, since the length already marks their end. An
// empty payload gives a frame of headers alone.
QByteArray audio_message(std::string_view request_id, std::string_view content_type, const QByteArray& payload,
                         std::chrono::system_clock::time_point when) {
    const std::string block = header_block("audio", request_id, content_type, when);
    QByteArray frame;
    frame.reserve(static_cast<qsizetype>(2 + block.size()) + payload.size());
    frame.append(static_cast<char>((block.size() >> 8) & 0xff));
    frame.append(static_cast<char>(block.size() & 0xff));
    frame.append(block.data(), static_cast<qsizetype>(block.size()));
    frame.append(payload);
    return frame;
}

QByteArray wav_header() {
    // The speech:: prefix is needed: within this namespace the plain name finds this function,
    // which hides the one that takes arguments.
    const std::string header = speech::wav_header(SAMPLE_RATE, std::nullopt);
    return QByteArray(header.data(), static_cast<qsizetype>(header.size()));
}

std::string speech_config_body() {
    // ordered_json writes members in the order they were added; plain json would sort them by
    // name.
    nlohmann::ordered_json body;
    body["context"]["system"] = {{"name", "Ozmi"}, {"version", version()}, {"build", "C++"}, {"lang", "C++"}};
    body["context"]["os"] = {{"platform", QSysInfo::kernelType().toStdString()},
                             {"name", QSysInfo::productType().toStdString()},
                             {"version", QSysInfo::productVersion().toStdString()}};
    body["context"]["audio"]["source"] = {
        {"bitspersample", 16},   {"channelcount", 1},         {"connectivity", "Unknown"}, {"manufacturer", "Ozmi"},
        {"model", "Microphone"}, {"samplerate", SAMPLE_RATE}, {"type", "Microphones"}};
    body["recognition"] = "conversation";
    return body.dump();
}

std::string speech_context_body(std::string_view language, bool universal_route) {
    nlohmann::ordered_json body;
    // On other routes the mode is left out altogether, not sent empty.
    if (universal_route)
        body["phraseDetection"]["mode"] = "Conversation";
    body["phraseDetection"]["language"] = std::string(language);
    body["phraseDetection"]["enrichment"] = nlohmann::json::object();
    body["phraseOutput"] = nlohmann::json::object();
    return body.dump();
}

std::string telemetry_body(std::string_view connection_id,
                           const std::map<std::string, std::vector<std::string>>& received) {
    nlohmann::ordered_json body;
    body["Metrics"] = nlohmann::json::array();
    body["Metrics"].push_back({{"Name", "Connection"}, {"Id", std::string(connection_id)}});
    // Created before the loop, because with nothing received the loop adds nothing and the member
    // would be missing.
    body["ReceivedMessages"] = nlohmann::ordered_json::object();
    for (const auto& [path, times] : received)
        body["ReceivedMessages"][path] = times;
    return body.dump();
}

QString recognition_url(const std::string& endpoint, const std::string& language) {
    QUrl url(QString::fromStdString(endpoint));
    QUrlQuery query(url);
    // What the endpoint already carries wins, so no parameter is given twice. A cid also takes the
    // place of the language: an endpoint with cid=7 gains format=simple but no language.
    if (!query.hasQueryItem(QStringLiteral("language")) && !query.hasQueryItem(QStringLiteral("cid")))
        query.addQueryItem(QStringLiteral("language"), QString::fromStdString(language));
    if (!query.hasQueryItem(QStringLiteral("format")))
        query.addQueryItem(QStringLiteral("format"), QStringLiteral("simple"));
    url.setQuery(query);
    return url.toString(QUrl::FullyEncoded);
}

std::optional<ServiceMessage> parse_service_message(std::string_view frame) {
    ServiceMessage message;
    std::string_view head = frame;
    // The first blank line ends the headers; later ones belong to the body. Without a blank line
    // the whole frame is read as headers and the body stays empty.
    if (const auto end = frame.find("\r\n\r\n"); end != std::string_view::npos) {
        head = frame.substr(0, end);
        message.body = std::string(frame.substr(end + 4));
    }
    while (!head.empty()) {
        const auto line_end = head.find("\r\n");
        const std::string_view line = head.substr(0, line_end);
        // Without a further CRLF this was the last line, and the empty head ends the loop.
        head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
        // Only the first colon splits the line, so a value such as 10:20:30 stays whole. A line
        // without a colon is skipped, and of a repeated header the last value remains.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        message.headers[lower_ascii(trim_ascii(line.substr(0, colon)))] = std::string(trim_ascii(line.substr(colon + 1)));
    }
    const auto path = message.headers.find("path");
    if (path == message.headers.end() || path->second.empty())
        return std::nullopt;
    // Path and header names are folded to lower case, so callers compare them with lower-case
    // names whatever the service sends.
    message.path = lower_ascii(path->second);
    if (const auto id = message.headers.find("x-requestid"); id != message.headers.end())
        message.request_id = upper_ascii(id->second);
    return message;
}

Phrase parse_phrase(std::string_view body) {
    Phrase phrase;
    // With false as the last argument, bad input gives a discarded value instead of an exception.
    const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        phrase.error = "The speech service sent a phrase that is not JSON";
        return phrase;
    }
    std::string status;
    // The status may be a name or an index into STATUS_NAMES: 3 is read as BabbleTimeout. An index
    // of 9 or more, another type or a missing field leaves status empty, which ends below as
    // Canceled with an unknown status.
    if (const auto it = json.find("RecognitionStatus"); it != json.end()) {
        if (it->is_string())
            status = it->get<std::string>();
        else if (it->is_number_unsigned() && it->get<std::size_t>() < STATUS_NAMES.size())
            status = std::string(STATUS_NAMES[it->get<std::size_t>()]);
    }
    if (const auto offset = json.find("Offset"); offset != json.end()) {
        const auto start = read_ticks(*offset);
        // A missing Duration counts as 0, so the phrase ends at its Offset; one that cannot be
        // read leaves end_ticks unset. The check below subtracts from the maximum because forming
        // the sum first could itself overflow.
        const auto duration = json.contains("Duration") ? read_ticks(json["Duration"]) : std::optional<std::int64_t>(0);
        // Both come from the service: a sum past the 64-bit range would wrap round to a position before the turn.
        if (start && duration && *start >= 0 && *duration >= 0 &&
            *duration <= std::numeric_limits<std::int64_t>::max() - *start)
            phrase.end_ticks = *start + *duration;
    }

    if (status == "Success") {
        phrase.kind = Phrase::Kind::Recognized;
        // The first NBest entry is used only when DisplayText is missing or not a string. With
        // neither, the phrase still counts as Recognized and its text is left as it was
        // initialized.
        if (const auto text = json.find("DisplayText"); text != json.end() && text->is_string()) {
            phrase.text = text->get<std::string>();
        } else if (const auto best = json.find("NBest"); best != json.end() && best->is_array() && !best->empty() &&
                                                         (*best)[0].is_object() && (*best)[0].contains("Display") &&
                                                         (*best)[0]["Display"].is_string()) {
            phrase.text = (*best)[0]["Display"].get<std::string>();
        }
    } else if (status == "NoMatch" || status == "InitialSilenceTimeout" || status == "BabbleTimeout") {
        phrase.kind = Phrase::Kind::NoMatch;
    } else if (status == "EndOfDictation") {
        phrase.kind = Phrase::Kind::Ignored;
    } else {
        // Whatever is not named above lands here, so a status unknown to this code is reported
        // with an error instead of being passed over.
        phrase.kind = Phrase::Kind::Canceled;
        if (status == "Error")
            phrase.error = "The speech service encountered an internal error and could not continue";
        else if (status == "TooManyRequests")
            phrase.error = "Too many requests: the number of parallel recognitions exceeds the subscription's limit";
        else if (status == "BadRequest")
            phrase.error = "Bad request: invalid parameter or unsupported audio format";
        else if (status == "Forbidden")
            phrase.error = "Forbidden: the subscription has run out of quota";
        else
            phrase.error = "The speech service ended recognition with an unknown status";
    }
    return phrase;
}

bool is_fatal_close(int code, const QString& reason) {
    // Qt 6.4 knows no codes above 1011: it turns the service's 1012 (restart) and 1013 (try again later), both
    // transient, into a 1002 of its own with this reason.
    if (code == 1002 && reason.startsWith(QStringLiteral("Invalid close code")))
        return false;
    // The exception above has to come first, since 1002 is in this list too. A code outside the
    // list, such as 1006 for a connection lost without a closing handshake, is not fatal.
    return code == 1002 || code == 1003 || code == 1007 || code == 4000;
}

std::optional<int> refused_handshake_status(const QString& error_text) {
    // Qt 6.4 hands no status to the caller; it only writes it into the error text.
    static const QRegularExpression pattern(QStringLiteral("status code: (\\d{3})"));
    const auto match = pattern.match(error_text);
    // A text containing "status code: 401" gives 401. The phrases below stand for 400 without
    // naming it, so they are looked for only when no number was found; other errors, which carry
    // no status, give no value.
    if (match.hasMatch())
        return match.captured(1).toInt();
    // Qt reads a 400 as WebSocket version negotiation and, without a version header in it, says only this.
    if (error_text.contains(QStringLiteral("Unknown error condition encountered")) ||
        error_text.contains(QStringLiteral("Unsupported version requested")))
        return 400;
    return std::nullopt;
}

// A timeout, throttling or a server error may pass with time. A refusal such as 401 or 404
// concerns the request itself and does not count as retryable.
bool is_retryable_status(int status) {
    return status == 408 || status == 429 || status >= 500;
}

// Covers retryable statuses as well: 429 has a text of its own, and 503 gets the general one at
// the end.
std::string describe_refusal(int status) {
    const std::string code = " (HTTP " + std::to_string(status) + ")";
    if (status == 401 || status == 403)
        return "Authentication failed: the speech service refused the key" + code +
               ". Check the speech key and its region";
    if (status == 400 || status == 404)
        return "Bad request: the speech service refused the connection" + code +
               ". Check the speech endpoint and the language";
    if (status == 429)
        return "Too many requests: the speech service is throttling this subscription" + code;
    return "The speech service refused the connection" + code;
}

// Dividing first drops any part of a sample, so the result is even and does not cut a two-byte
// sample in half; it also keeps large values from overflowing. 10,000,000 ticks give 16,000
// samples and 32,000 bytes, while 1,000 ticks give one sample, 2 bytes.
std::int64_t ticks_to_bytes(std::int64_t ticks) {
    // One sample lasts 625 ticks.
    return ticks / 625 * 2;
}

} // namespace ozmi::speech::protocol
