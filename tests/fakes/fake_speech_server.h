#pragma once

#include <QByteArray>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QThread;

namespace ozmi::test {

class FakeSpeechService;

// A stand-in for the cloud speech service's WebSocket endpoint on 127.0.0.1, on a thread of its own. It checks
// what the client sends against the protocol (each fault becomes a "violation" the test can read), records
// every message, and plays a scripted scenario.
//
// Scripted speech: the fake "recognises" synthetic audio in which every sample of 100 ms block number N holds
// the value N (see block_audio). An utterance spanning blocks [first, last] is recognised as soon as one turn
// has received all of those blocks whole, so audio lost or skipped on a reconnection shows as a missing phrase.
class FakeSpeechServer {
public:
    struct Utterance {
        int first_block = 0;
        int last_block = 0;
        std::string status = "Success";
        std::string text;
        // Ends the turn (speech.endDetected, turn.end) right after this phrase.
        bool end_turn = false;
    };

    struct Close {
        int connection = 0;   // which connection (0 = the first)
        int after_blocks = 0; // once this many blocks of audio arrived on it
        int code = 1000;      // 0 drops the TCP connection without a closing handshake
        std::string reason;
    };

    struct Script {
        std::vector<Utterance> utterances;
        std::vector<Close> closes;
        // The HTTP status for each WebSocket upgrade in turn (0 or absent: accept).
        std::vector<int> handshake_statuses;
        // Never answer anything: no turn.start, no phrase, no turn.end.
        bool silent = false;
        // Delay before the replies to the end of the audio.
        std::chrono::milliseconds stop_reply_delay{0};
        // Text frames sent as they are when the first turn starts, to try the client's parser; "{rid}" and
        // "{rid_lower}" become the turn's request id.
        std::vector<std::string> raw_frames_in_turn;
    };

    struct Handshake {
        std::string target;                         // path and query as requested
        std::map<std::string, std::string> headers; // lower-case names
    };

    struct Message {
        int connection = 0;
        bool binary = false;
        std::string path;
        std::string request_id;
        std::map<std::string, std::string> headers;
        QByteArray body;
        std::chrono::steady_clock::time_point received;
    };

    // Expects {key} in the Ocp-Apim-Subscription-Key header.
    explicit FakeSpeechServer(std::string key);
    FakeSpeechServer(std::string key, Script script);
    ~FakeSpeechServer();
    FakeSpeechServer(const FakeSpeechServer&) = delete;
    FakeSpeechServer& operator=(const FakeSpeechServer&) = delete;

    // ws://127.0.0.1:PORT{path}
    std::string url(const std::string& path = "/speech/recognition/conversation/cognitiveservices/v1") const;

    std::vector<Handshake> handshakes() const;
    std::vector<Message> messages() const;
    std::vector<std::string> violations() const;
    // Close codes the client sent, by connection.
    std::map<int, int> client_close_codes() const;
    // The PCM of every turn in order, as received after its WAV header.
    std::vector<QByteArray> turn_audio() const;
    int connections() const;

    // Sends a successful phrase for the current turn of the latest connection now; returns when it was written.
    std::chrono::steady_clock::time_point send_phrase_now(const std::string& text);

    // 16 kHz mono 16-bit audio of {blocks} 100 ms blocks, block N filled with the sample value N + 1.
    static QByteArray block_audio(int blocks);

private:
    QThread* thread_ = nullptr;
    FakeSpeechService* service_ = nullptr;
};

} // namespace ozmi::test
