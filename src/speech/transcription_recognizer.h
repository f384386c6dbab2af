#pragma once

#include "speech/audio_input.h"
#include "speech/speech_service.h"
#include "speech/vad.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

class QObject;
class QThread;

namespace ozmi::speech {

// Where one request goes, and the bearer token it carries.
struct TranscriptionTarget {
    std::string url;
    // Empty for a server that takes none.
    std::string key;
};

struct TranscriptionOptions {
    std::string url;
    // Empty for a local server that takes none.
    std::string key;
    // When set, asked before each attempt instead of {url} and {key}: a server of Ozmi's own moves to a new port
    // when it is started again. It may wait for the server; none, with the reason in {why}, when there is nowhere
    // to send the utterance now, which is then lost for that reason.
    std::function<std::optional<TranscriptionTarget>(std::string* why)> resolve_target;
    // Words the model should expect (the wake word, say), put before the previous utterance's text in the prompt.
    std::string prompt_words;
    std::string model = "whisper-1";
    // Empty: the service detects the language.
    std::string language;
    // The whole exchange of one attempt: this, and {timeout_per_second} for every second of speech, since a server
    // on a CPU takes longer for a longer utterance. A request that timed out is never sent again: the server may
    // still be working on it, and a second copy would only queue behind the first.
    std::chrono::milliseconds request_timeout{10000};
    std::chrono::milliseconds timeout_per_second{1000};
    // Requests under way at once; the utterances after them wait their turn, in the order spoken.
    std::size_t max_in_flight = 2;
    // How long an answer waits for the answers of utterances spoken before it. After that it goes ahead; an earlier
    // answer that comes later still is delivered then, out of turn, rather than lost.
    std::chrono::milliseconds hold_limit{3000};
    // The waits before the second and third attempts of a request that failed for a reason that may pass (a busy
    // or failing service, a server that could not be reached). Its length is the number of retries.
    std::vector<std::chrono::milliseconds> retry_delays{std::chrono::milliseconds(1000),
                                                        std::chrono::milliseconds(3000)};
    VadOptions vad;
};

// Continuous recognition on a service that transcribes one recording per request: the microphone's stream is
// cut into utterances on this machine, and each goes out as a WAV file of its own. The microphone lives on a
// thread of its own; each request on another, so that a slow answer never holds up the next utterance. Events
// reach the handlers one at a time and in the order the utterances were spoken, from whichever request thread
// completes the run. One listening period per object: after stop or a cancellation, make a new one.
class TranscriptionRecognizer final : public Recognizer {
public:
    // {report} gets what the user should see in the live log and that is no event: an utterance that was lost.
    using Report = std::function<void(const std::string& message)>;

    TranscriptionRecognizer(TranscriptionOptions options, AudioInputFactory audio, Report report);
    // Abandons the requests under way (their utterances are not reported) and joins every thread.
    ~TranscriptionRecognizer() override;

    TranscriptionRecognizer(const TranscriptionRecognizer&) = delete;
    TranscriptionRecognizer& operator=(const TranscriptionRecognizer&) = delete;

    void on_recognized(Handler handler) override;
    void on_canceled(Handler handler) override;

    // Returns once the microphone runs. Throws SpeechError for a missing microphone or an address that would
    // carry the key unencrypted.
    void start_continuous_recognition() override;
    // Ends the utterance in progress and sends it, then stops the microphone. Its answer, and those of the
    // requests still under way, arrive afterwards.
    void stop_continuous_recognition() override;

    // Waits until every utterance sent so far has been delivered or given up; false when {timeout} passed first.
    bool wait_until_answered(std::chrono::milliseconds timeout);

private:
    struct Outcome;
    struct Sender {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void _on_audio(const char* data, std::size_t size);
    void _send(VadUtterance utterance);
    Outcome _transcribe(const std::string& wav, double seconds);
    void _complete(std::uint64_t sequence, Outcome outcome, bool hold = true);
    void _deliver_ready();
    void _take_turn(std::uint64_t ticket);
    void _leave_turn();
    void _deliver(const Outcome& outcome);
    void _stop_audio(bool send_last);
    bool _pause(std::chrono::milliseconds delay);

    TranscriptionOptions options_;
    AudioInputFactory audio_factory_;
    Report report_;
    Handler recognized_;
    Handler canceled_;

    std::mutex lifecycle_;
    bool started_ = false;
    std::unique_ptr<QThread> thread_;
    QObject* context_ = nullptr;

    // Touched only on the microphone's thread.
    std::unique_ptr<AudioInput> audio_;
    std::unique_ptr<VoiceActivityDetector> vad_;
    std::vector<std::int16_t> samples_;
    int odd_byte_ = -1;
    std::uint64_t next_sequence_ = 0;
    std::uint64_t next_ticket_ = 0;

    std::mutex senders_mutex_;
    std::vector<Sender> senders_;

    std::atomic<bool> closing_{false};
    std::condition_variable closing_wake_;
    std::mutex closing_mutex_;

    // The run of answers: held until every earlier utterance has its own.
    std::mutex delivery_;
    std::condition_variable answered_;
    std::map<std::uint64_t, std::unique_ptr<Outcome>> waiting_;
    std::uint64_t next_delivery_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t completed_ = 0;
    // Utterances whose turn was passed over while their request was still under way: theirs go out as they come.
    std::set<std::uint64_t> overtaken_;
    // The requests under way, and the next utterance whose request may start, in the order spoken.
    std::mutex turns_;
    std::condition_variable turn_free_;
    std::size_t in_flight_ = 0;
    std::uint64_t next_turn_ = 0;
    // Canceled was delivered: nothing more is sent or delivered.
    bool ended_ = false;
    // The text of the last utterance answered, which the next request gives the model to go on from.
    std::string last_text_;
};

} // namespace ozmi::speech
