/*
 * Runs the speech recognizer against a scripted WebSocket server on the loopback address and
 * checks what it reports, sends and logs. A test first calls serve() with a scenario, then
 * recognize() or recognize_from(), which need the server's address, and then starts and stops
 * recognition. Audio goes from an input through the recognizer to the server; results come back
 * through handlers into a locked event list that the test thread polls. After the test body the
 * fixture destroys the recognizer and searches the log, the error texts and the request targets
 * for the subscription key.
 */
#include "fakes/fake_speech_server.h"
#include "speech/azure_recognizer.h"
#include "support/test_support.h"

#include <QTimer>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>

namespace ozmi::speech {
namespace {

using namespace std::chrono_literals;
using test::FakeSpeechServer;

// Given both to the fake server and to the recognizer's configuration, so handshakes match. It has
// to be a text that nothing else would write, because TearDown searches the log for it and a
// chance match would fail the test.
const std::string KEY = "k3y-7f1c9d0e5b2a4c8e9f00112233445566";

// Everything the handlers were given, in order.
class Events {
public:
    // The handlers keep a pointer to this object, so the recognizer has to be gone, or done
    // calling them, before the object is destroyed.
    void attach(Recognizer& recognizer) {
        recognizer.on_recognized([this](const RecognitionResult& r) { _add(r); });
        recognizer.on_canceled([this](const RecognitionResult& r) { _add(r); });
    }
    // Returns a copy made under the lock, so a test can walk through the events while handlers go
    // on adding to the list.
    std::vector<RecognitionResult> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& e : all())
            if (e.reason == ResultReason::RecognizedSpeech)
                out.push_back(e.text);
        return out;
    }
    // Counts in a snapshot from all(), so the lock is not held while the comparison runs.
    int count(ResultReason reason) const {
        const auto events = all();
        return static_cast<int>(std::count_if(events.begin(), events.end(),
                                              [&](const RecognitionResult& e) { return e.reason == reason; }));
    }
    // Counts from the start of the test, not from this call: events that have already come satisfy
    // it at once. More than {n} will do as well, so a test that needs an exact number checks it
    // afterwards. False means the time ran out, hence the ASSERT_TRUE around the calls.
    bool wait_for(ResultReason reason, int n, std::chrono::milliseconds timeout = 10s) const {
        return test::wait_until([&] { return count(reason) >= n; }, timeout);
    }

private:
    // Called from the recognizer's handlers while the test thread may be reading, which is why it
    // takes the lock.
    void _add(const RecognitionResult& r) {
        std::lock_guard lock(mutex_);
        events_.push_back(r);
    }
    mutable std::mutex mutex_;
    std::vector<RecognitionResult> events_;
};

// Feeds another input's audio, then reports the device as lost after {after}.
class VanishingInput final : public AudioInput {
public:
    VanishingInput(std::unique_ptr<AudioInput> inner, std::chrono::milliseconds after)
        : inner_(std::move(inner)), after_(after) {}
    // The inner input gets an empty failure handler, so the loss reported by the timer is the only
    // failure the recognizer hears of.
    void start(DataHandler on_data, FailureHandler on_failure) override {
        inner_->start(std::move(on_data), {});
        // Made here and not in the constructor because a QTimer belongs to the thread that creates
        // it and fires through that thread's event loop.
        timer_ = std::make_unique<QTimer>();
        timer_->setSingleShot(true);
        // The timer is also the context object of the connection, so the lambda, which uses this
        // object, cannot run once the timer is destroyed. The failure handler is captured by value
        // because it is needed after start() has returned.
        QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), [this, on_failure] {
            // The audio ends before the loss is reported, as it would with a device that is really
            // gone.
            inner_->stop();
            on_failure("the device was unplugged");
        });
        timer_->start(after_);
    }
    void stop() override {
        // There is no timer if stop() comes without a start(). After the timer has fired, this
        // stop() is the inner input's second one, so the inner input has to bear being stopped
        // twice.
        if (timer_)
            timer_->stop();
        inner_->stop();
    }

private:
    std::unique_ptr<AudioInput> inner_;
    std::chrono::milliseconds after_;
    std::unique_ptr<QTimer> timer_;
};

// Each test gets a new fixture, and with it its own folder, log, server and event list.
class RecognizerTest : public testing::Test {
protected:
    // The log goes into this test's own folder, so the searches in TearDown and in the tests see
    // nothing that another test wrote.
    void SetUp() override { log_file_ = test::log_into(folder_.path()); }

    void TearDown() override {
        // This has to come first: destroying the recognizer ends its work, so the log and the
        // events read below are complete and no handler is left that could reach events_ when the
        // members are destroyed.
        recognizer_.reset();
        // Whatever happened, the key went nowhere but its header.
        const std::string log = test::read_file(log_file_);
        EXPECT_EQ(log.find(KEY), std::string::npos) << "the key reached the log";
        // The connecting line is asked for only when a handshake reached the server. This also
        // proves that the log is really being written; with an empty log the search for the key
        // above would pass without checking anything.
        if (server_ && !server_->handshakes().empty()) {
            EXPECT_NE(log.find("Speech: connecting to ws://127.0.0.1:"), std::string::npos) << "nothing was logged";
        }
        // Error texts are handed to the program's handlers, so they must not carry the key either.
        for (const auto& e : events_.all())
            EXPECT_EQ(e.error_details.find(KEY), std::string::npos);
        // Null in tests that never call serve(), such as the one for refused endpoints. The target
        // is the path and query of the handshake request, where a key put into the address would
        // show.
        if (server_) {
            for (const auto& h : server_->handshakes())
                EXPECT_EQ(h.target.find(KEY), std::string::npos);
        }
    }

    // Starts from a default script and lets {scenario} change it. The script is moved into the
    // server when that is built, so all of it has to be set inside the scenario. Call this before
    // recognize(), which reads the server's address.
    FakeSpeechServer& serve(const std::function<void(FakeSpeechServer::Script&)>& scenario = {}) {
        FakeSpeechServer::Script script;
        if (scenario)
            scenario(script);
        server_ = std::make_unique<FakeSpeechServer>(KEY, std::move(script));
        return *server_;
    }

    // Recognition of {blocks} blocks of scripted speech, fed four times faster than real time.
    AzureRecognizer& recognize(int blocks, RecognizerOptions options = fast_options(), double speed = 4.0) {
        // The blocks have to reach past the last one that a scripted utterance names: an utterance
        // ending at block 24 needs at least 25 blocks, since they count from 0.
        return recognize_from(memory_input(FakeSpeechServer::block_audio(blocks), speed), options);
    }

    // Builds the recognizer but does not start it. serve() must have run, because server_ is used
    // without a check.
    AzureRecognizer& recognize_from(AudioInputFactory input, RecognizerOptions options = fast_options()) {
        SpeechConfig config;
        config.subscription_key = KEY;
        config.recognition_endpoint = server_->url();
        recognizer_ = std::make_unique<AzureRecognizer>(config, std::move(input), options);
        // Attached before the caller can start recognition, so that no early event is missed.
        events_.attach(*recognizer_);
        return *recognizer_;
    }

    // Short waits that keep the retry tests quick. The number of delays is not the number of
    // attempts: two are listed here, while the tests below expect five attempts before the
    // recognizer gives up.
    static RecognizerOptions fast_options() {
        RecognizerOptions options;
        options.stop_timeout = 2s;
        options.retry_delays = {0ms, 50ms};
        return options;
    }

    // The server gathers what it finds wrong in the client's messages; on a failure the whole list
    // is printed, not just its length.
    void expect_clean_protocol() const {
        const auto violations = server_->violations();
        EXPECT_TRUE(violations.empty()) << testing::PrintToString(violations);
    }

    // Members are destroyed from the last to the first, so the order matters: the recognizer goes
    // before the server it talks to, and the folder that holds the log goes last. events_ goes
    // before the recognizer, which works because TearDown has already reset that.
    test::TempDir folder_;
    std::filesystem::path log_file_;
    std::unique_ptr<FakeSpeechServer> server_;
    std::unique_ptr<AzureRecognizer> recognizer_;
    Events events_;
};

using Utterance = FakeSpeechServer::Utterance;

TEST_F(RecognizerTest, PhrasesArriveInOrderAcrossTurnsAndStopClosesNormally) {
    serve([&](FakeSpeechServer::Script& s) {
        // The numbers are the first and last audio block of each utterance, and true at the end
        // makes the service end the turn after it. Two of the five do so, which gives three turns:
        // blocks 0 to 9 hold two utterances and the first turn ends after block 4, the second
        // after block 14, and the stop ends the third.
        s.utterances = {Utterance{0, 4, "Success", "Hello world.", true}, Utterance{5, 9, "NoMatch", "", false},
                        Utterance{10, 14, "Success", "Second turn, same session.", true},
                        Utterance{15, 19, "InitialSilenceTimeout", "", false},
                        Utterance{20, 24, "Success", "Third & last <one>.", false}};
    });
    // Blocks 0 to 25, one more than the last utterance needs.
    auto& recognizer = recognize(26);
    recognizer.start_continuous_recognition();
    // The third recognized phrase is also the last of the five events, so once it is here the two
    // NoMatch results before it must have come too.
    ASSERT_TRUE(events_.wait_for(ResultReason::RecognizedSpeech, 3));
    recognizer.stop_continuous_recognition();

    const auto events = events_.all();
    // An ASSERT, because the loop below indexes events by the length of the expected list. Both
    // NoMatch and InitialSilenceTimeout from the service come out as NoMatch with an empty text.
    ASSERT_EQ(events.size(), 5u);
    const std::vector<std::pair<ResultReason, std::string>> expected = {
        {ResultReason::RecognizedSpeech, "Hello world."},
        {ResultReason::NoMatch, ""},
        {ResultReason::RecognizedSpeech, "Second turn, same session."},
        {ResultReason::NoMatch, ""},
        {ResultReason::RecognizedSpeech, "Third & last <one>."}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(events[i].reason, expected[i].first) << i;
        EXPECT_EQ(events[i].text, expected[i].second) << i;
    }
    expect_clean_protocol();
    // A new turn starts on the same connection; it is not a reason to connect again.
    EXPECT_EQ(server_->connections(), 1);
    // The server may see the close a little after stop has returned, so the test waits for it. The
    // map is keyed by the connection's number, and at(0) would throw if the entry were not there.
    ASSERT_TRUE(test::wait_until([&] { return server_->client_close_codes().count(0) > 0; }));
    EXPECT_EQ(server_->client_close_codes().at(0), 1000);
    // Three turns, each with its own request id; speech.config once for the connection.
    const auto messages = server_->messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](auto& m) { return m.path == "speech.config"; }), 1);
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](auto& m) { return m.path == "speech.context"; }), 3);
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](auto& m) { return m.path == "telemetry"; }), 2);
    // The stop ends the last turn with an empty audio message.
    const auto last_audio = std::find_if(messages.rbegin(), messages.rend(), [](auto& m) { return m.binary; });
    // Searched from the end, so this is the last audio message sent; without the check a run with
    // no audio at all would dereference the end iterator.
    ASSERT_NE(last_audio, messages.rend());
    EXPECT_TRUE(last_audio->body.isEmpty());
}

TEST_F(RecognizerTest, TheServiceHearsExactlyTheAudioThatWasCaptured) {
    serve();
    const QByteArray speech = FakeSpeechServer::block_audio(12);
    auto& recognizer = recognize_from(memory_input(speech, 4.0));
    recognizer.start_continuous_recognition();
    // At least the length of the speech, not exactly that, because the input goes on delivering
    // silence after it. Stopping sooner could cut the speech short.
    ASSERT_TRUE(test::wait_until([&] {
        const auto turns = server_->turn_audio();
        return !turns.empty() && turns[0].size() >= speech.size();
    }));
    recognizer.stop_continuous_recognition();
    const QByteArray heard = server_->turn_audio().at(0);
    // Compared from the first byte, so audio that is lost, doubled or out of order shows up here.
    EXPECT_TRUE(heard.startsWith(speech));
    // After the speech the microphone hears silence, which is sent like speech.
    EXPECT_EQ(heard.mid(speech.size()).count('\0'), heard.size() - speech.size());
    expect_clean_protocol();
}

struct DropCase {
    const char* name;
    int code; // 0: the TCP connection breaks without a closing handshake
};

class SilentReconnect : public RecognizerTest, public testing::WithParamInterface<DropCase> {};

TEST_P(SilentReconnect, NonFatalCloseMidUtteranceReplaysTheUnconfirmedAudio) {
    // The connection ends in the middle of the second utterance; the replay must give the service that
    // utterance whole again, and nothing of the first one.
    serve([&](FakeSpeechServer::Script& s) {
        // The close at 6 falls inside the second utterance, blocks 4 to 9. By then the first
        // phrase is confirmed and the second is not, so the replay has to begin after block 3.
        s.utterances = {Utterance{0, 3, "Success", "One.", false}, Utterance{4, 9, "Success", "Two.", false},
                        Utterance{10, 13, "Success", "Three.", false}};
        s.closes = {FakeSpeechServer::Close{0, 6, GetParam().code, "Service shutting down"}};
    });
    auto& recognizer = recognize(16);
    recognizer.start_continuous_recognition();
    ASSERT_TRUE(events_.wait_for(ResultReason::RecognizedSpeech, 3));
    recognizer.stop_continuous_recognition();

    // Comparing the whole list catches both faults of a replay: a phrase lost in the gap and
    // "One." recognized a second time.
    EXPECT_EQ(events_.texts(), (std::vector<std::string>{"One.", "Two.", "Three."}));
    EXPECT_EQ(events_.count(ResultReason::Canceled), 0);
    // The first connection and a single new one. Code 1000 is among the cases as well: a normal
    // close by the service in mid-utterance is still a connection to replace.
    EXPECT_EQ(server_->connections(), 2);
    expect_clean_protocol();
}

// The last argument names each test after its row. GoogleTest takes only letters, digits and
// underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(Codes, SilentReconnect,
                         testing::Values(DropCase{"normal_1000", 1000}, DropCase{"going_away_1001", 1001},
                                         DropCase{"server_error_1011", 1011}, DropCase{"restart_1012", 1012},
                                         DropCase{"try_later_1013", 1013}, DropCase{"dropped_1006", 0}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(RecognizerTest, ServiceClosingAgainAndAgainWithoutAPhraseEndsInCanceled) {
    // Each connection is accepted and then closed before any phrase, so the attempts have to add
    // up although the handshakes succeed. The script has six closes for five expected connections,
    // so one attempt too many would be met in the same way and show in the count.
    serve([&](FakeSpeechServer::Script& s) {
        s.closes = {FakeSpeechServer::Close{0, 1, 1011, "x"}, FakeSpeechServer::Close{1, 1, 1011, "x"},
                    FakeSpeechServer::Close{2, 1, 1011, "x"}, FakeSpeechServer::Close{3, 1, 1011, "x"},
                    FakeSpeechServer::Close{4, 1, 1011, "x"}, FakeSpeechServer::Close{5, 1, 1011, "x"}};
    });
    auto& recognizer = recognize(100);
    recognizer.start_continuous_recognition();
    ASSERT_TRUE(events_.wait_for(ResultReason::Canceled, 1));
    EXPECT_EQ(server_->connections(), 5);
    recognizer.stop_continuous_recognition();
}

struct FatalCase {
    const char* name;
    int code;
    std::string reason;
};

class FatalClose : public RecognizerTest, public testing::WithParamInterface<FatalCase> {};

TEST_P(FatalClose, CancelsOnceWithTheServicesReasonAndDoesNotReconnect) {
    serve([&](FakeSpeechServer::Script& s) {
        s.closes = {FakeSpeechServer::Close{0, 2, GetParam().code, GetParam().reason}};
    });
    auto& recognizer = recognize(40);
    recognizer.start_continuous_recognition();
    ASSERT_TRUE(events_.wait_for(ResultReason::Canceled, 1));
    std::this_thread::sleep_for(300ms); // room for a wrong reconnection to show
    // Stopping after the cancellation must add no event; the list is read only after this, and it
    // must still hold exactly one.
    recognizer.stop_continuous_recognition();

    const auto events = events_.all();
    ASSERT_EQ(events.size(), 1u);
    // The service's reason comes first and the code last, for example "Invalid request websocket
    // error code: 1002".
    EXPECT_EQ(events[0].error_details, GetParam().reason + " websocket error code: " + std::to_string(GetParam().code));
    EXPECT_EQ(server_->connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Codes, FatalClose,
                         testing::Values(FatalCase{"bad_audio_1007", 1007, "Unsupported audio format"},
                                         FatalCase{"protocol_1002", 1002, "Invalid request"},
                                         FatalCase{"unsupported_1003", 1003, "Unsupported"}),
                         [](const auto& row) { return std::string(row.param.name); });

// {words} is looked for within the error text, not compared with all of it. {key_refused} tells a
// rejected key (401, 403) from other refusals (400, 404).
struct RefusalCase {
    const char* name;
    int status;
    std::string words;
    bool key_refused;
};

class RefusedHandshake : public RecognizerTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedHandshake, CancelsWithTheKindOfRefusalWithoutRetrying) {
    serve([&](FakeSpeechServer::Script& s) { s.handshake_statuses = {GetParam().status}; });
    auto& recognizer = recognize(40);
    recognizer.start_continuous_recognition();
    ASSERT_TRUE(events_.wait_for(ResultReason::Canceled, 1));
    // Time for a wrong retry to reach the server; the delays between attempts are at most 50 ms
    // here.
    std::this_thread::sleep_for(300ms);
    recognizer.stop_continuous_recognition();

    const auto events = events_.all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].error_details.find(GetParam().words), std::string::npos) << events[0].error_details;
    EXPECT_NE(events[0].error_details.find(std::to_string(GetParam().status)), std::string::npos);
    EXPECT_EQ(events[0].key_refused, GetParam().key_refused);
    // Counts handshakes and not connections, because a refused handshake has to be counted too.
    EXPECT_EQ(server_->handshakes().size(), 1u);
    expect_clean_protocol();
}

INSTANTIATE_TEST_SUITE_P(Statuses, RefusedHandshake,
                         testing::Values(RefusalCase{"unauthorized", 401, "Authentication failed", true},
                                         RefusalCase{"forbidden", 403, "Authentication failed", true},
                                         RefusalCase{"bad_request", 400, "Bad request", false},
                                         RefusalCase{"not_found", 404, "Bad request", false}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(RecognizerTest, TransientRefusalsAreRetriedAndTheAudioMeanwhileIsNotLost) {
    serve([&](FakeSpeechServer::Script& s) {
        s.utterances = {Utterance{0, 5, "Success", "Made it.", false}};
        // Used up one per handshake: the first gets 503, the second 429 and the third is accepted,
        // which makes the three handshakes expected below. The utterance starts at block 0,
        // captured before there was a connection, so it is recognized only if the audio was kept.
        s.handshake_statuses = {503, 429};
    });
    auto& recognizer = recognize(8);
    recognizer.start_continuous_recognition();
    ASSERT_TRUE(events_.wait_for(ResultReason::RecognizedSpeech, 1));
    recognizer.stop_continuous_recognition();
    EXPECT_EQ(events_.texts(), std::vector<std::string>{"Made it."});
    EXPECT_EQ(events_.count(ResultReason::Canceled), 0);
    EXPECT_EQ(server_->handshakes().size(), 3u);
    expect_clean_protocol();
}

TEST_F(RecognizerTest, AServiceThatIsNeverThereEndsInCanceledAfterTheAttempts) {
    // One refusal more than the five attempts expected, so a sixth attempt would not succeed but
    // be counted.
    serve([&](FakeSpeechServer::Script& s) { s.handshake_statuses = {503, 503, 503, 503, 503, 503}; });
    auto& recognizer = recognize(40);
    recognizer.start_continuous_recognition();
    ASSERT_TRUE(events_.wait_for(ResultReason::Canceled, 1));
    recognizer.stop_continuous_recognition();
    EXPECT_EQ(server_->handshakes().size(), 5u);
    EXPECT_NE(events_.all().at(0).error_details.find("after 5 attempts"), std::string::npos);
}

TEST_F(RecognizerTest, StopIsBoundedWhenTheServiceNeverAnswers) {
    serve([&](FakeSpeechServer::Script& s) { s.silent = true; });
    RecognizerOptions options = fast_options();
    // Shorter than the 2 s of fast_options(), and a tenth of the 5 s allowed below, which leaves
    // room for a slow machine.
    options.stop_timeout = 500ms;
    auto& recognizer = recognize(10, options);
    recognizer.start_continuous_recognition();
    // Wait until a turn has begun, so that the stop really has an answer to wait for.
    ASSERT_TRUE(test::wait_until([&] { return !server_->turn_audio().empty(); }));
    const auto began = std::chrono::steady_clock::now();
    recognizer.stop_continuous_recognition();
    // Not a speed target: a stop that waited for the service forever would never get here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    ASSERT_TRUE(test::wait_until([&] { return server_->client_close_codes().count(0) > 0; }));
    EXPECT_EQ(server_->client_close_codes().at(0), 1000);
    // A stop that runs out of time is not an error to report: no Canceled event, and the
    // connection is still closed with 1000.
    EXPECT_EQ(events_.all().size(), 0u);
    expect_clean_protocol();
}

TEST_F(RecognizerTest, StopWaitsForASlowServiceToEndTheTurn) {
    // Longer than no wait at all, but well within the 2 s stop time-out of fast_options().
    serve([&](FakeSpeechServer::Script& s) { s.stop_reply_delay = 600ms; });
    auto& recognizer = recognize(4);
    recognizer.start_continuous_recognition();
    ASSERT_TRUE(test::wait_until([&] { return !server_->turn_audio().empty(); }));
    recognizer.stop_continuous_recognition();
    // turn.end came after the delay and before the close: the client closed normally, not on its time-out.
    ASSERT_TRUE(test::wait_until([&] { return server_->client_close_codes().count(0) > 0; }));
    EXPECT_EQ(server_->client_close_codes().at(0), 1000);
    const std::string log = test::read_file(log_file_);
    // The close code cannot tell the two endings apart, since a timed-out stop closes with 1000
    // too. The missing time-out line in the log is what shows that the stop waited for the
    // service.
    EXPECT_EQ(log.find("did not end the turn in time"), std::string::npos);
    expect_clean_protocol();
}

struct BadInputCase {
    const char* name;
    std::string frame; // sent in the first turn; {rid} becomes its request id
    ResultReason expected;
    std::string text;
    // False for a frame that must be dropped without an event. {text} is then not used, and
    // {expected} only chooses which event the test waits for.
    bool reaches_handler;
};

class BadServiceInput : public RecognizerTest, public testing::WithParamInterface<BadInputCase> {};

TEST_P(BadServiceInput, IsIgnoredOrReportedAndRecognitionGoesOn) {
    const auto& c = GetParam();
    serve([&](FakeSpeechServer::Script& s) {
        // A good phrase after the bad frame, to show that recognition goes on.
        s.utterances = {Utterance{0, 3, "Success", "Still here.", false}};
        s.raw_frames_in_turn = {c.frame};
    });
    auto& recognizer = recognize(6);
    recognizer.start_continuous_recognition();
    if (c.expected == ResultReason::Canceled) {
        ASSERT_TRUE(events_.wait_for(ResultReason::Canceled, 1));
    } else {
        ASSERT_TRUE(events_.wait_for(ResultReason::RecognizedSpeech, 1));
    }
    recognizer.stop_continuous_recognition();
    const auto events = events_.all();
    ASSERT_FALSE(events.empty());
    // The bad frame comes first in the turn, so its result is the first event; "Still here." may
    // follow it.
    if (c.reaches_handler) {
        EXPECT_EQ(events[0].reason, c.expected);
        EXPECT_EQ(events[0].text, c.text);
    } else {
        // A dropped frame leaves no trace: the good phrase is the only event.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].text, "Still here.");
    }
}

// Ends after a complete header line but without the blank line that closes the headers, so each
// case can add its Path line first. "no_path" adds the blank line at once.
const std::string HEAD = "X-RequestId: {rid}\r\nContent-Type: application/json\r\n";
// Frames that cannot be read or belong to another request are dropped. A successful phrase without
// a display text becomes NoMatch, names of headers and paths match in any letter case, and an
// error status cancels.
INSTANTIATE_TEST_SUITE_P(
    Frames, BadServiceInput,
    testing::Values(BadInputCase{"no_path", HEAD + "\r\n{}", ResultReason::RecognizedSpeech, "", false},
                    BadInputCase{"unknown_path", HEAD + "Path: speech.keyword\r\n\r\n{}",
                                 ResultReason::RecognizedSpeech, "", false},
                    BadInputCase{"phrase_not_json", HEAD + "Path: speech.phrase\r\n\r\n{\"Recog",
                                 ResultReason::RecognizedSpeech, "", false},
                    BadInputCase{"phrase_json_not_object", HEAD + "Path: speech.phrase\r\n\r\n\"Success\"",
                                 ResultReason::RecognizedSpeech, "", false},
                    BadInputCase{"no_header_separator",
                                 "Path: speech.phrase X-RequestId {rid} {\"RecognitionStatus\":1}",
                                 ResultReason::RecognizedSpeech, "", false},
                    BadInputCase{"other_request_id",
                                 "X-RequestId: 00000000000000000000000000000000\r\nPath: speech.phrase\r\n\r\n"
                                 "{\"RecognitionStatus\":\"Success\",\"DisplayText\":\"stale\"}",
                                 ResultReason::RecognizedSpeech, "", false},
                    BadInputCase{"phrase_without_display_text",
                                 HEAD + "Path: speech.phrase\r\n\r\n{\"RecognitionStatus\":\"Success\"}",
                                 ResultReason::NoMatch, "", true},
                    BadInputCase{"lower_case_request_id_still_matches",
                                 "x-requestid: {rid_lower}\r\npath: Speech.Phrase\r\n\r\n"
                                 "{\"RecognitionStatus\":\"Success\",\"DisplayText\":\"case\"}",
                                 ResultReason::RecognizedSpeech, "case", true},
                    BadInputCase{"error_status_cancels",
                                 HEAD + "Path: speech.phrase\r\n\r\n{\"RecognitionStatus\":\"TooManyRequests\"}",
                                 ResultReason::Canceled, "", true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(RecognizerTest, AMicrophoneThatVanishesEndsInCanceled) {
    serve();
    auto& recognizer = recognize_from(
        [] { return std::make_unique<VanishingInput>(memory_input(FakeSpeechServer::block_audio(2))(), 300ms); });
    recognizer.start_continuous_recognition();
    ASSERT_TRUE(events_.wait_for(ResultReason::Canceled, 1));
    // The input's own message does not contain this word, so the recognizer has to say itself that
    // it was the microphone that failed.
    EXPECT_NE(events_.all().at(0).error_details.find("microphone"), std::string::npos);
    recognizer.stop_continuous_recognition();
}

TEST_F(RecognizerTest, StartFailsWhenThereIsNoSoundServer) {
    serve();
    // The real microphone path, with nowhere to find a device.
    ::setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
    auto& recognizer = recognize_from(microphone_input(""));
    try {
        // The failure comes as an exception from start itself, not as a Canceled event. FAIL()
        // leaves the test if nothing is thrown.
        recognizer.start_continuous_recognition();
        FAIL() << "start succeeded without a microphone";
    } catch (const SpeechError& error) {
        EXPECT_NE(std::string(error.what()).find("No microphone"), std::string::npos) << error.what();
    }
    EXPECT_EQ(server_->connections(), 0);
}

TEST_F(RecognizerTest, StartRejectsAnEndpointThatIsNotAWebSocketOrWouldSendTheKeyInPlainText) {
    // Each endpoint with the words its refusal must contain. In the last row the loopback address
    // stands before the @, which makes it a user name; the host is what follows, so the check must
    // not be taken in by how the address begins.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://eastus.stt.example/speech", "not a WebSocket address"},
        {"ws://192.0.2.7:1/speech", "The setting speech_endpoint is refused: a ws:// address"},
        {"ws://user:pa55word@192.0.2.7/speech", "The setting speech_endpoint is refused"},
        {"ws://127.0.0.1@192.0.2.7/speech", "The setting speech_endpoint is refused"},
    };
    for (const auto& [endpoint, words] : cases) {
        SpeechConfig config;
        config.subscription_key = KEY;
        config.recognition_endpoint = endpoint;
        AzureRecognizer recognizer(config, memory_input(QByteArray()));
        try {
            recognizer.start_continuous_recognition();
            // Unlike FAIL(), this does not return, so the remaining endpoints are still tried.
            ADD_FAILURE() << endpoint << " was taken";
        } catch (const SpeechError& error) {
            EXPECT_NE(std::string(error.what()).find(words), std::string::npos) << error.what();
            // The refusal may name the setting but must not repeat the password from the address.
            EXPECT_EQ(std::string(error.what()).find("pa55word"), std::string::npos) << error.what();
        }
    }
}

TEST_F(RecognizerTest, TheUserNameAndPasswordOfTheEndpointStayOutOfTheLog) {
    serve([&](FakeSpeechServer::Script& s) { s.utterances = {Utterance{0, 3, "Success", "Hello.", false}}; });
    SpeechConfig config;
    config.subscription_key = KEY;
    config.recognition_endpoint = "ws://user:pa55word@" + server_->url().substr(5);
    recognizer_ = std::make_unique<AzureRecognizer>(config, memory_input(FakeSpeechServer::block_audio(6), 4.0),
                                                    fast_options());
    events_.attach(*recognizer_);
    recognizer_->start_continuous_recognition();
    // A phrase proves that the connection was made, so the line about connecting is already due in
    // the log when it is searched. TearDown wants the host right after the scheme in that line,
    // which also holds only if the user name was cut out.
    ASSERT_TRUE(events_.wait_for(ResultReason::RecognizedSpeech, 1));
    recognizer_->stop_continuous_recognition();
    EXPECT_EQ(test::read_file(log_file_).find("pa55word"), std::string::npos);
}

// {text_bytes} is the length of the display text alone; the headers and the JSON around it make
// the message somewhat larger.
struct MessageSize {
    const char* name;
    std::size_t text_bytes;
    bool accepted;
};

class ServiceMessageSize : public RecognizerTest, public testing::WithParamInterface<MessageSize> {};

TEST_P(ServiceMessageSize, AMessageOverOneMiBCancelsOnceAndNeverExhaustsMemory) {
    // A letter that JSON need not escape, so the text takes exactly this many bytes in the frame:
    // 1048577 in the middle case, one more than 1 MiB.
    const std::string text(GetParam().text_bytes, 'w');
    serve([&](FakeSpeechServer::Script& s) {
        s.raw_frames_in_turn = {"X-RequestId: {rid}\r\nContent-Type: application/json\r\nPath: speech.phrase\r\n\r\n"
                                "{\"RecognitionStatus\":\"Success\",\"DisplayText\":\"" +
                                text + "\",\"Offset\":0,\"Duration\":1}"};
    });
    auto& recognizer = recognize(40);
    recognizer.start_continuous_recognition();
    if (GetParam().accepted) {
        ASSERT_TRUE(events_.wait_for(ResultReason::RecognizedSpeech, 1));
        EXPECT_EQ(events_.texts().at(0), text);
    } else {
        ASSERT_TRUE(events_.wait_for(ResultReason::Canceled, 1));
        // 1009 is the WebSocket code for a message that is too big.
        EXPECT_EQ(events_.all().at(0).error_details,
                  "The speech service sent a message larger than 1 MiB websocket error code: 1009");
        EXPECT_EQ(server_->connections(), 1) << "the same message would only come again";
    }
    recognizer.stop_continuous_recognition();
}

INSTANTIATE_TEST_SUITE_P(Sizes, ServiceMessageSize,
                         testing::Values(MessageSize{"OneKiB", 1024, true},
                                         MessageSize{"JustOverOneMiB", 1024 * 1024 + 1, false},
                                         MessageSize{"FiftyMiB", 50 * 1024 * 1024, false}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(RecognizerTest, DestroyingARunningRecognizerStopsIt) {
    serve();
    recognize(40).start_continuous_recognition();
    // The recognizer has to be in the middle of a turn, or its destruction would have nothing to
    // end.
    ASSERT_TRUE(test::wait_until([&] { return !server_->turn_audio().empty(); }));
    // Destroyed with no call to stop; the close code 1000 below shows that the destructor ends the
    // connection in the normal way. TearDown then resets an empty pointer, which does nothing.
    recognizer_.reset();
    ASSERT_TRUE(test::wait_until([&] { return server_->client_close_codes().count(0) > 0; }));
    EXPECT_EQ(server_->client_close_codes().at(0), 1000);
}

} // namespace
} // namespace ozmi::speech
