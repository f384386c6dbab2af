/*
 * Pins down the speech service's wire format by calling the protocol functions directly, with no
 * socket or server. The outgoing half builds ids, timestamps, text and audio frames, the context
 * body and the URL, and compares them with exact strings or byte counts. The incoming half runs
 * two tables, one splitting raw frames into path, request id and body, the other turning phrase
 * JSON into a kind, a text and an end. The remaining tests cover how close codes and refused
 * handshakes are classed, and how ticks convert to bytes. Tests that build frames pass in one
 * fixed time, so their expected output never depends on the clock.
 */
#include "speech/speech_protocol.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>

namespace ozmi::speech::protocol {
namespace {

using namespace std::chrono;

const system_clock::time_point WHEN = system_clock::time_point(milliseconds(1798141366118));

TEST(SpeechProtocol, IdsAreNoDashUpperHexAndFresh) {
    const std::string a = new_id();
    // regex_match must cover the whole string, so this also fixes the length at exactly 32
    // characters and rules out dashes and lower case.
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9A-F]{32}"))) << a;
    EXPECT_NE(a, new_id());
}

TEST(SpeechProtocol, TimestampIsUtcWithMilliseconds) {
    EXPECT_EQ(timestamp(system_clock::time_point(milliseconds(0))), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(timestamp(system_clock::time_point(milliseconds(1798141366118))), "2026-12-24T19:42:46.118Z");
    // Milliseconds are padded to three digits: 5 ms prints as .005. The timestamp therefore stays
    // 24 characters long, which the fixed audio frame sizes below rely on.
    EXPECT_EQ(timestamp(system_clock::time_point(milliseconds(1798141366005))), "2026-12-24T19:42:46.005Z");
}

TEST(SpeechProtocol, TextMessageHasHeaderBlockBlankLineAndBodyWithoutTrailingNewline) {
    const QByteArray frame = text_message("speech.context", "ABC", "application/json", R"({"a":1})", WHEN);
    EXPECT_EQ(frame.toStdString(),
              "Path: speech.context\r\nX-RequestId: ABC\r\nX-Timestamp: 2026-12-24T19:42:46.118Z\r\n"
              "Content-Type: application/json\r\n\r\n{\"a\":1}");
}

TEST(SpeechProtocol, AudioMessagesMatchTheObservedSizes) {
    // The service's own clients send a 172-byte header message (H = 126) and 3301-byte PCM messages (H = 99).
    const std::string id(32, 'A');
    // An audio frame is a two-byte length H, H bytes of headers, then the payload. Here the
    // headers are Path (13 bytes), X-RequestId (47), X-Timestamp (39) and Content-Type (27), each
    // counted with its CRLF, so H = 126 and the frame is 2 + 126 + 44 = 172 bytes.
    const QByteArray header = audio_message(id, "audio/x-wav", wav_header(), WHEN);
    ASSERT_EQ(header.size(), 172);
    // The length is big-endian: 0x00 0x7e is 126.
    EXPECT_EQ(static_cast<unsigned char>(header[0]), 0x00);
    EXPECT_EQ(static_cast<unsigned char>(header[1]), 0x7e);
    EXPECT_TRUE(header.mid(2).startsWith("Path: audio\r\nX-RequestId: "));
    EXPECT_EQ(header.mid(2 + 126), wav_header());
    // Unlike a text message, an audio message has no blank line after its headers; H alone says
    // where the payload starts.
    EXPECT_FALSE(header.mid(2, 126).contains("\r\n\r\n"));

    // An empty content type drops that header altogether, so H falls by 27 to 99. The total of
    // 3301 then leaves 3301 - 2 - 99 = 3200 bytes for one chunk.
    const QByteArray pcm = audio_message(id, {}, QByteArray(CHUNK_BYTES, '\x01'), WHEN);
    EXPECT_EQ(pcm.size(), 3301);
    EXPECT_EQ(static_cast<unsigned char>(pcm[1]), 99);
    EXPECT_FALSE(pcm.contains("Content-Type"));

    // An empty payload still yields a valid frame of length prefix and headers: 2 + 99 = 101
    // bytes.
    EXPECT_EQ(audio_message(id, {}, QByteArray(), WHEN).size(), 101);
}

TEST(SpeechProtocol, WavHeaderDescribes16kMono16Bit) {
    const QByteArray h = wav_header();
    ASSERT_EQ(h.size(), 44);
    EXPECT_EQ(h.left(4), "RIFF");
    EXPECT_EQ(h.mid(8, 8), "WAVEfmt ");
    // Little-endian fields from offset 20: format 1 (PCM), 1 channel, 0x3e80 = 16000 samples/s,
    // 0x7d00 = 32000 bytes/s, 2 bytes per sample frame, 16 bits per sample.
    EXPECT_EQ(h.mid(20, 16).toHex().toStdString(), "01000100803e0000007d000002001000");
    EXPECT_EQ(h.mid(36, 4), "data");
}

TEST(SpeechProtocol, ContextNamesModeOnlyOnTheUniversalRoute) {
    const auto v1 = nlohmann::json::parse(speech_context_body("en-US", false));
    const auto v2 = nlohmann::json::parse(speech_context_body("en-US", true));
    EXPECT_EQ(v1["phraseDetection"]["language"], "en-US");
    EXPECT_FALSE(v1["phraseDetection"].contains("mode"));
    EXPECT_EQ(v2["phraseDetection"]["mode"], "Conversation");
}

TEST(SpeechProtocol, RecognitionUrlAddsLanguageAndFormatUnlessGiven) {
    EXPECT_EQ(recognition_url("wss://h/speech/recognition/conversation/cognitiveservices/v1", "en-US").toStdString(),
              "wss://h/speech/recognition/conversation/cognitiveservices/v1?language=en-US&format=simple");
    // Parameters already in the configured URL win: language stays de-DE although en-US is passed,
    // and neither parameter is added twice.
    EXPECT_EQ(recognition_url("ws://h/p?language=de-DE&format=detailed", "en-US").toStdString(),
              "ws://h/p?language=de-DE&format=detailed");
}

struct ParseCase {
    // Becomes the test's name suffix through the generator lambda, so it must be unique in the
    // table and hold only letters, digits and underscores.
    const char* name;
    std::string frame;
    // When false, parsing must return nothing, and the three expected strings after it are not
    // looked at.
    bool parsed;
    std::string path;
    std::string request_id;
    std::string body;
};

class ServiceMessageParsing : public testing::TestWithParam<ParseCase> {};

TEST_P(ServiceMessageParsing, SplitsAtTheFirstBlankLine) {
    const auto& c = GetParam();
    const auto message = parse_service_message(c.frame);
    ASSERT_EQ(message.has_value(), c.parsed);
    // An expected rejection ends here, before the empty optional would be dereferenced.
    if (!message)
        return;
    EXPECT_EQ(message->path, c.path);
    EXPECT_EQ(message->request_id, c.request_id);
    EXPECT_EQ(message->body, c.body);
}

// Parsing normalises case: the path comes back in lower case (Turn.End gives turn.end) and the
// request id in upper case (ab12 gives AB12). A missing request id is accepted as empty, whereas a
// missing or empty path rejects the frame.
INSTANTIATE_TEST_SUITE_P(
    Frames, ServiceMessageParsing,
    testing::Values(
        ParseCase{"phrase",
                  "X-RequestId: ab12\r\nPath: speech.phrase\r\nContent-Type: application/json\r\n\r\n{\"x\":1}", true,
                  "speech.phrase", "AB12", "{\"x\":1}"},
        ParseCase{"case_insensitive_names", "path: Turn.End\r\nx-requestid: ff\r\n\r\n", true, "turn.end", "FF", ""},
        ParseCase{"no_blank_line_is_all_headers", "Path: turn.end\r\nX-RequestId: 01", true, "turn.end", "01", ""},
        ParseCase{"body_keeps_later_blank_lines", "Path: p\r\n\r\na\r\n\r\nb", true, "p", "", "a\r\n\r\nb"},
        ParseCase{"no_path", "X-RequestId: 01\r\n\r\n{}", false, "", "", ""},
        ParseCase{"empty_path", "Path: \r\n\r\n{}", false, "", "", ""}, ParseCase{"empty_frame", "", false, "", "", ""},
        ParseCase{"garbage", "\r\n\r\n\r\n::::", false, "", "", ""}),
    [](const auto& row) { return std::string(row.param.name); });

struct PhraseCase {
    const char* name;
    std::string body;
    Phrase::Kind kind;
    std::string text;
    // Offset plus Duration, or nullopt when no usable end can be worked out.
    std::optional<std::int64_t> end_ticks;
};

class PhraseParsing : public testing::TestWithParam<PhraseCase> {};

TEST_P(PhraseParsing, MapsStatusTextAndEnd) {
    const auto& c = GetParam();
    const Phrase phrase = parse_phrase(c.body);
    EXPECT_EQ(phrase.kind, c.kind);
    EXPECT_EQ(phrase.text, c.text);
    EXPECT_EQ(phrase.end_ticks, c.end_ticks);
    // Both failure kinds must carry an explanation; the other kinds are not checked for one.
    if (c.kind == Phrase::Kind::Canceled || c.kind == Phrase::Kind::Invalid) {
        EXPECT_FALSE(phrase.error.empty());
    }
}

using K = Phrase::Kind;
// The end is the sum of both fields, 100 + 50 = 150, and numbers sent as strings count too: "7"
// and "3" give 10. Without DisplayText the text comes from the NBest entry, and with neither it is
// empty but still Recognized. A status not known to the parser is Canceled rather than ignored. An
// out-of-range time costs only the end, so the text and kind survive.
INSTANTIATE_TEST_SUITE_P(
    Bodies, PhraseParsing,
    testing::Values(
        PhraseCase{"success", R"({"RecognitionStatus":"Success","DisplayText":"Hi.","Offset":100,"Duration":50})",
                   K::Recognized, "Hi.", 150},
        PhraseCase{"offsets_as_strings",
                   R"({"RecognitionStatus":"Success","DisplayText":"a","Offset":"7","Duration":"3"})", K::Recognized,
                   "a", 10},
        PhraseCase{"detailed_without_display_text",
                   R"({"RecognitionStatus":"Success","NBest":[{"Display":"From N-best."}]})", K::Recognized,
                   "From N-best.", std::nullopt},
        PhraseCase{"success_without_any_text", R"({"RecognitionStatus":"Success","Offset":0,"Duration":10})",
                   K::Recognized, "", 10},
        PhraseCase{"numeric_status", R"({"RecognitionStatus":0,"DisplayText":"n"})", K::Recognized, "n", std::nullopt},
        PhraseCase{"no_match", R"({"RecognitionStatus":"NoMatch","Offset":0,"Duration":5})", K::NoMatch, "", 5},
        PhraseCase{"initial_silence", R"({"RecognitionStatus":"InitialSilenceTimeout"})", K::NoMatch, "", std::nullopt},
        PhraseCase{"babble", R"({"RecognitionStatus":"BabbleTimeout"})", K::NoMatch, "", std::nullopt},
        PhraseCase{"end_of_dictation", R"({"RecognitionStatus":"EndOfDictation"})", K::Ignored, "", std::nullopt},
        PhraseCase{"error", R"({"RecognitionStatus":"Error"})", K::Canceled, "", std::nullopt},
        PhraseCase{"too_many", R"({"RecognitionStatus":"TooManyRequests"})", K::Canceled, "", std::nullopt},
        PhraseCase{"bad_request", R"({"RecognitionStatus":"BadRequest"})", K::Canceled, "", std::nullopt},
        PhraseCase{"forbidden", R"({"RecognitionStatus":"Forbidden"})", K::Canceled, "", std::nullopt},
        PhraseCase{"unknown_status", R"({"RecognitionStatus":"Sideways"})", K::Canceled, "", std::nullopt},
        PhraseCase{"negative_offset_gives_no_end", R"({"RecognitionStatus":"NoMatch","Offset":-5})", K::NoMatch, "",
                   std::nullopt},
        // Offsets no audio can have: beyond the 64-bit range as a float, or summing past it.
        PhraseCase{"offset_beyond_range_gives_no_end",
                   R"({"RecognitionStatus":"Success","DisplayText":"x","Offset":1.01e42,"Duration":0})", K::Recognized,
                   "x", std::nullopt},
        PhraseCase{"duration_beyond_range_gives_no_end",
                   R"({"RecognitionStatus":"NoMatch","Offset":1,"Duration":1e30})", K::NoMatch, "", std::nullopt},
        PhraseCase{"sum_past_range_gives_no_end",
                   R"({"RecognitionStatus":"NoMatch","Offset":9223372036854775807,"Duration":1})", K::NoMatch, "",
                   std::nullopt},
        PhraseCase{"not_json", "{RecognitionStatus:", K::Invalid, "", std::nullopt},
        PhraseCase{"json_array", "[1,2]", K::Invalid, "", std::nullopt},
        PhraseCase{"empty", "", K::Invalid, "", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SpeechProtocol, OnlyProtocolAndPayloadErrorsAreFatalCloses) {
    for (const int code : {1002, 1003, 1007, 4000})
        EXPECT_TRUE(is_fatal_close(code)) << code;
    for (const int code : {1000, 1001, 1006, 1011, 1012, 1013})
        EXPECT_FALSE(is_fatal_close(code)) << code;
    // What Qt 6.4 makes of a 1012 or 1013 from the service.
    EXPECT_FALSE(is_fatal_close(1002, QStringLiteral("Invalid close code 1002 detected.")));
    // Code 1002 alone does not decide: with this reason it is fatal, with Qt's own complaint about
    // an invalid close code it is not.
    EXPECT_TRUE(is_fatal_close(1002, QStringLiteral("Invalid request. Reuse of request identifiers is not allowed.")));
}

TEST(SpeechProtocol, RefusedUpgradeStatusIsReadFromQtsErrorText) {
    // The status is recovered from the wording of the error string. The "Unknown error condition"
    // text holds no number and is read as 400, while a plain connection failure gives nullopt
    // because no HTTP answer was involved.
    EXPECT_EQ(refused_handshake_status(QStringLiteral(
                  "QWebSocketPrivate::processHandshake: Unhandled http status code: 401 (Unauthorized).")),
              401);
    EXPECT_EQ(refused_handshake_status(
                  QStringLiteral("QWebSocketPrivate::processHandshake: Unknown error condition encountered. Aborting "
                                 "connection.")),
              400);
    EXPECT_EQ(refused_handshake_status(QStringLiteral("Connection refused")), std::nullopt);
    for (const int status : {400, 401, 403, 404})
        EXPECT_FALSE(is_retryable_status(status)) << status;
    for (const int status : {429, 500, 503})
        EXPECT_TRUE(is_retryable_status(status)) << status;
    EXPECT_NE(describe_refusal(403).find("Authentication failed"), std::string::npos);
    EXPECT_NE(describe_refusal(404).find("Bad request"), std::string::npos);
}

TEST(SpeechProtocol, TicksBecomeWholeSamples) {
    EXPECT_EQ(ticks_to_bytes(TICKS_PER_SECOND), BYTES_PER_SECOND);
    // At 16000 samples per second one sample lasts 10,000,000 / 16,000 = 625 ticks and takes 2
    // bytes. Partial samples round down, so 624 ticks give 0 and 1249 give 2; an odd byte count
    // would split a 16-bit sample.
    EXPECT_EQ(ticks_to_bytes(625), 2);
    EXPECT_EQ(ticks_to_bytes(624), 0);
    EXPECT_EQ(ticks_to_bytes(1249), 2);
}

} // namespace
} // namespace ozmi::speech::protocol
