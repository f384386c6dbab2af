#include "fakes/fake_transcription_server.h"
#include "speech/transcription_recognizer.h"
#include "support/message_log.h"
#include "test_audio.h"

#include <QTimer>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ozmi::speech {
namespace {

using namespace std::chrono_literals;
using test::FakeTranscriptionServer;
using test::Samples;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Answer = FakeTranscriptionServer::Answer;

const std::string KEY = "sk-transcription-key-4Rf8Lq2Zw9";

// A microphone that plays recordings as fast as the machine allows. The first has been heard the moment it starts,
// before start returns; each later one once its condition holds, so that a test can wait for an answer first.
struct Recording {
    Samples samples;
    std::function<bool()> when;
};

class RecordedInput final : public AudioInput {
public:
    explicit RecordedInput(std::vector<Recording> recordings) : recordings_(std::move(recordings)) {}
    void start(DataHandler on_data, FailureHandler) override {
        on_data_ = std::move(on_data);
        _play_ready();
        timer_ = std::make_unique<QTimer>();
        timer_->setInterval(5);
        QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), [this] { _play_ready(); });
        timer_->start();
    }
    void stop() override { timer_.reset(); }

private:
    void _play_ready() {
        while (next_ < recordings_.size() && (!recordings_[next_].when || recordings_[next_].when())) {
            const QByteArray pcm = test::pcm_bytes(recordings_[next_++].samples);
            // 20 ms blocks, as the microphone delivers them, after one odd byte for good measure.
            for (qsizetype at = 0; at < pcm.size();) {
                const qsizetype size = std::min<qsizetype>(at == 0 ? 641 : 640, pcm.size() - at);
                on_data_(pcm.constData() + at, static_cast<std::size_t>(size));
                at += size;
            }
        }
    }

    std::vector<Recording> recordings_;
    std::size_t next_ = 0;
    DataHandler on_data_;
    std::unique_ptr<QTimer> timer_;
};

AudioInputFactory recorded(std::vector<Recording> recordings) {
    return [recordings] { return std::make_unique<RecordedInput>(recordings); };
}

// Every event and report of one recognizer, in order.
struct Events {
    test::MessageLog log;
    void attach(TranscriptionRecognizer& recognizer) {
        recognizer.on_recognized([this](const RecognitionResult& result) {
            log.add(result.reason == ResultReason::RecognizedSpeech ? "Recognized: " + result.text : "NoMatch");
        });
        recognizer.on_canceled([this](const RecognitionResult& result) { log.add("Canceled: " + result.error_details); });
    }
};

class Transcription : public testing::Test {
protected:
    void SetUp() override {
        log_file_ = test::log_into(temp.path());
        hello = test::spoken("Hello world, this is the first phrase.", temp.path());
        second = test::spoken("And this is the second one.", temp.path());
    }

    TranscriptionOptions options() const {
        TranscriptionOptions o;
        o.url = server.url();
        o.key = KEY;
        o.model = "whisper-test";
        o.request_timeout = 2s;
        o.retry_delays = {10ms, 20ms};
        return o;
    }

    std::unique_ptr<TranscriptionRecognizer> make(std::vector<Recording> audio, TranscriptionOptions o,
                                                  Events* to = nullptr) {
        Events& target = to ? *to : events;
        auto recognizer = std::make_unique<TranscriptionRecognizer>(
            std::move(o), recorded(std::move(audio)), [&target](const std::string& m) { target.log.add("Report: " + m); });
        target.attach(*recognizer);
        return recognizer;
    }

    // Listens to {audio} to its end, then waits for every answer.
    std::vector<std::string> listen(Samples audio, TranscriptionOptions o) {
        auto recognizer = make({{std::move(audio), {}}}, std::move(o));
        recognizer->start_continuous_recognition();
        recognizer->stop_continuous_recognition();
        EXPECT_TRUE(recognizer->wait_until_answered(20s));
        return events.log.all();
    }


    void TearDown() override {
        for (const std::string& message : events.log.all())
            reported.push_back(message);
        EXPECT_TRUE(server.violations().empty()) << ::testing::PrintToString(server.violations());
        // The key goes into the Authorization header and nowhere else.
        EXPECT_EQ(test::read_file(log_file_).find(KEY), std::string::npos);
        for (const std::string& message : reported)
            EXPECT_EQ(message.find(KEY), std::string::npos) << message;
    }

    test::TempDir temp;
    std::filesystem::path log_file_;
    FakeTranscriptionServer server{KEY};
    Events events;
    // Everything any recognizer of the test reported, for the check that the key is in none of it.
    std::vector<std::string> reported;
    Samples hello;
    Samples second;
};

TEST_F(Transcription, EachUtteranceIsOneRequestAndTheAnswersComeInTheOrderSpoken) {
    // The first answer takes longer than the second: the second must still come after it.
    server.script({{200, " Hello world, this is the first phrase. ", 600ms}, {200, "And this is the second one.", 0ms}});
    TranscriptionOptions o = options();
    o.language = "en";
    // The script answers requests as they arrive, so the second phrase is heard only once the first one's request
    // has arrived; two requests sent at once may reach the service in either order.
    auto recognizer = make({{test::joined({test::silence(1), hello, test::silence(1.5)}), {}},
                            {test::joined({second, test::silence(1.5)}), [&] { return server.uploads().size() == 1; }}},
                           o);
    recognizer->start_continuous_recognition();
    ASSERT_TRUE(test::wait_until([&] { return server.uploads().size() == 2; }));
    recognizer->stop_continuous_recognition();
    EXPECT_TRUE(recognizer->wait_until_answered(20s));
    EXPECT_THAT(events.log.all(), ElementsAre("Recognized: Hello world, this is the first phrase.",
                                              "Recognized: And this is the second one."));

    const auto uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    for (const auto& upload : uploads) {
        EXPECT_EQ(upload.authorization, "Bearer " + KEY);
        EXPECT_EQ(upload.fields.at("model"), "whisper-test");
        EXPECT_EQ(upload.fields.at("language"), "en");
        // Speech, with its pre-roll and a little quiet after it, not the seconds of silence around it.
        EXPECT_GT(upload.peak(), 5000);
        EXPECT_LT(upload.samples.size(), std::max(hello.size(), second.size()) + 8000);
    }
    EXPECT_FALSE(uploads[0].fields.contains("prompt"));
}

// The previous utterance's text helps the model with names and punctuation; a language left empty is not sent.
TEST_F(Transcription, TheNextRequestCarriesThePreviousTextAsItsPrompt) {
    server.script({{200, "Hello Ozmi.", 0ms}, {200, "Second.", 0ms}});
    auto recognizer = make({{test::joined({test::silence(1), hello, test::silence(1)}), {}},
                            {test::joined({second, test::silence(1)}), [&] { return events.log.all().size() == 1; }}},
                           options());
    recognizer->start_continuous_recognition();
    ASSERT_TRUE(test::wait_until([&] { return events.log.all().size() == 2; }));
    recognizer->stop_continuous_recognition();

    const auto uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_FALSE(uploads[0].fields.contains("prompt"));
    EXPECT_EQ(uploads[1].fields.at("prompt"), "Hello Ozmi.");
    for (const auto& upload : uploads)
        EXPECT_FALSE(upload.fields.contains("language"));
}

// Three utterances said in a row while the service is slow: at most the configured number of requests is under
// way, the rest wait their turn, and the texts still come in the order spoken.
TEST_F(Transcription, RequestsBeyondTheLimitWaitTheirTurn) {
    server.script({{200, "One.", 400ms}, {200, "Two.", 400ms}, {200, "Three.", 400ms}});
    TranscriptionOptions o = options();
    o.max_in_flight = 2;
    const Samples phrase = test::joined({hello, test::silence(1)});
    auto recognizer = make({{test::joined({test::silence(1), phrase, phrase, phrase}), {}}}, o);
    recognizer->start_continuous_recognition();
    ASSERT_TRUE(test::wait_until([&] { return events.log.all().size() == 3; }, 20s)) << ::testing::PrintToString(events.log.all());
    recognizer->stop_continuous_recognition();
    EXPECT_THAT(events.log.all(), ElementsAre("Recognized: One.", "Recognized: Two.", "Recognized: Three."));
    EXPECT_EQ(server.most_at_once(), 2);
}

// A slow utterance holds the answers after it back only so long: they go ahead, and its own text follows them
// when it comes, with a word in the live log, instead of being lost.
TEST_F(Transcription, AnAnswerWaitsForAnEarlierOneOnlyUpToTheHoldLimit) {
    server.script({{200, "Slow one.", 1500ms}, {200, "Quick one.", 0ms}});
    TranscriptionOptions o = options();
    o.hold_limit = 200ms;
    auto recognizer = make({{test::joined({test::silence(1), hello, test::silence(1)}), {}},
                            {test::joined({second, test::silence(1)}), [&] { return server.uploads().size() == 1; }}},
                           o);
    recognizer->start_continuous_recognition();
    ASSERT_TRUE(test::wait_until([&] { return events.log.all().size() == 3; }, 20s)) << ::testing::PrintToString(events.log.all());
    recognizer->stop_continuous_recognition();
    EXPECT_THAT(events.log.all(),
                ElementsAre("Recognized: Quick one.",
                            "Report: An utterance's text came after the text of later ones, and follows it.",
                            "Recognized: Slow one."));
}

// The time-out grows with the utterance: a service that takes longer than the bare time-out for a long utterance,
// but less than its share per second of speech, is waited for.
TEST_F(Transcription, TheTimeOutGrowsWithTheLengthOfTheUtterance) {
    const Samples long_phrase = test::joined({hello, second, hello});
    const double seconds = static_cast<double>(long_phrase.size()) / test::AUDIO_RATE;
    ASSERT_GT(seconds, 4.0);
    const struct {
        std::chrono::milliseconds per_second;
        const char* expected;
    } rows[] = {{0ms, "Report: An utterance was lost: the transcription service did not answer in time"},
                {400ms, "Recognized: Long."}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.per_second.count());
        FakeTranscriptionServer fake(KEY);
        fake.script({{200, "Long.", 1200ms}});
        Events of_row;
        TranscriptionOptions o = options();
        o.url = fake.url();
        o.request_timeout = 500ms;
        o.timeout_per_second = row.per_second;
        auto recognizer = make({{test::joined({test::silence(1), long_phrase, test::silence(1)}), {}}}, o, &of_row);
        recognizer->start_continuous_recognition();
        recognizer->stop_continuous_recognition();
        ASSERT_TRUE(recognizer->wait_until_answered(20s));
        const auto seen = of_row.log.all();
        reported.insert(reported.end(), seen.begin(), seen.end());
        ASSERT_EQ(seen.size(), 1u) << ::testing::PrintToString(seen);
        EXPECT_THAT(seen[0], ::testing::StartsWith(row.expected));
        EXPECT_EQ(fake.uploads().size(), 1u) << "a request that timed out was sent again";
    }
}

// How each answer of the service ends an utterance. After a lost utterance listening goes on: the next phrase,
// spoken once the first is settled, is recognised. After a refused key nothing more is delivered.
TEST_F(Transcription, FailuresAreRetriedReportedOrEndRecognitionAsTheirKindCalls) {
    struct Row {
        const char* name;
        std::vector<Answer> script;
        // Each event must start with its text.
        std::vector<std::string> events;
        std::size_t uploads;
    };
    const std::string lost = "Report: An utterance was lost: the transcription service ";
    const std::string refused = "The transcription service refused the key: the API key is wrong. The key is the "
                                "setting api_key (OZMI_API_KEY, else OPENAI_API_KEY)";
    const Row rows[] = {
        {"401", {{401, "", 0ms}}, {"Report: " + refused, "Canceled: " + refused}, 1},
        {"403", {{403, "", 0ms}}, {"Report: " + refused, "Canceled: " + refused}, 1},
        {"503 twice, then 200", {{503, "", 0ms}, {503, "", 0ms}, {200, "Got it.", 0ms}, {200, "Next.", 0ms}},
         {"Recognized: Got it.", "Recognized: Next."}, 4},
        {"429 three times", {{429, "", 0ms}, {429, "", 0ms}, {429, "", 0ms}, {200, "Next.", 0ms}},
         {lost + "answered HTTP 429 (3 attempts, ", "Recognized: Next."}, 4},
        // The service may still be working on a request that timed out: it is not sent again.
        {"a time-out", {{200, "late", 1500ms}, {200, "Next.", 0ms}}, {lost + "did not answer in time (", "Recognized: Next."},
         2},
        {"400 is not retried", {{400, "", 0ms}, {200, "Next.", 0ms}}, {lost + "answered HTTP 400", "Recognized: Next."}, 2},
        {"an empty text", {{200, " ", 0ms}, {200, "Next.", 0ms}}, {"NoMatch", "Recognized: Next."}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeTranscriptionServer fake(KEY);
        fake.script(row.script);
        Events of_row;
        TranscriptionOptions o = options();
        o.url = fake.url();
        o.request_timeout = 500ms;
        o.timeout_per_second = 0ms;
        auto recognizer = make({{test::joined({test::silence(1), hello, test::silence(1)}), {}},
                                {test::joined({second, test::silence(1)}), [&] { return !of_row.log.all().empty(); }}},
                               o, &of_row);
        recognizer->start_continuous_recognition();
        ASSERT_TRUE(test::wait_until([&] { return of_row.log.all().size() >= row.events.size(); }, 20s))
            << ::testing::PrintToString(of_row.log.all());
        recognizer->stop_continuous_recognition();
        ASSERT_TRUE(recognizer->wait_until_answered(20s));

        const auto seen = of_row.log.all();
        reported.insert(reported.end(), seen.begin(), seen.end());
        ASSERT_EQ(seen.size(), row.events.size()) << ::testing::PrintToString(seen);
        for (std::size_t i = 0; i < seen.size(); ++i)
            EXPECT_THAT(seen[i], ::testing::StartsWith(row.events[i]));
        EXPECT_EQ(fake.uploads().size(), row.uploads);
        EXPECT_TRUE(fake.violations().empty()) << ::testing::PrintToString(fake.violations());
    }
}

// Stopping in the middle of a sentence sends what was said so far.
TEST_F(Transcription, StopInTheMiddleOfSpeechSendsTheUtteranceInProgress) {
    server.script({{200, "Hello world,", 0ms}});
    const Samples half(hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(hello.size() / 2));
    auto recognizer = make({{test::joined({test::silence(1), half}), {}}}, options());
    recognizer->start_continuous_recognition();
    EXPECT_TRUE(server.uploads().empty());
    recognizer->stop_continuous_recognition();
    ASSERT_TRUE(recognizer->wait_until_answered(20s));
    EXPECT_THAT(events.log.all(), ElementsAre("Recognized: Hello world,"));
    const auto uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_GT(uploads[0].peak(), 5000);
    EXPECT_GE(uploads[0].samples.size(), half.size() - 16000 + 4000);
}

// Transcription models invent words when given silence, so a quiet or noisy room sends nothing, however long.
TEST_F(Transcription, AMinuteOfSilenceOrRoomNoiseSendsNoRequest) {
    const Samples room = test::synthesized({"60", "pinknoise", "vol", "0.02"}, temp.path());
    const std::pair<const char*, Samples> rows[] = {
        {"silence", test::silence(60)},
        {"room noise", room},
        {"room noise, then a phrase", test::mixed(room, test::joined({test::silence(58), hello}))},
    };
    for (const auto& [name, audio] : rows) {
        SCOPED_TRACE(name);
        FakeTranscriptionServer fake(KEY);
        TranscriptionOptions o = options();
        o.url = fake.url();
        listen(audio, o);
        EXPECT_EQ(fake.uploads().size(), std::string(name).ends_with("phrase") ? 1u : 0u);
    }
}

// No key for a server on this machine: no Authorization header. A key for a plain-http address elsewhere is
// refused before anything is sent.
TEST_F(Transcription, ALocalServerGetsNoKeyAndAPlainRemoteAddressNone) {
    FakeTranscriptionServer local;
    local.script({{200, "Local.", 0ms}});
    TranscriptionOptions o = options();
    o.url = local.url();
    o.key.clear();
    EXPECT_THAT(listen(test::joined({test::silence(1), hello}), o), ElementsAre("Recognized: Local."));
    ASSERT_EQ(local.uploads().size(), 1u);
    EXPECT_EQ(local.uploads()[0].authorization, "");

    o = options();
    o.url = "http://192.0.2.7/v1/audio/transcriptions";
    auto recognizer = make({{hello, {}}}, o);
    try {
        recognizer->start_continuous_recognition();
        ADD_FAILURE() << "started";
    } catch (const SpeechError& error) {
        EXPECT_THAT(error.what(), HasSubstr("transcription_url"));
        EXPECT_EQ(std::string(error.what()).find("192.0.2.7"), std::string::npos);
    }
}

} // namespace
} // namespace ozmi::speech
