// The local engine as it runs for a user: Ozmi's own speech server as a real child process with the smallest real
// model, the transcription engine in front of it, and speech made at test time.

#include "base/settings.h"
#include "dictation/voice_commands.h"
#include "speech/local_server.h"
#include "speech/local_speech_service.h"
#include "speech/transcription_recognizer.h"
#include "support/message_log.h"
#include "test_audio.h"

#include <QByteArray>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace ozmi::speech {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The smallest model there is; the figures in the README say how the default compares.
constexpr const char* TEST_MODEL = "onnx-community/whisper-tiny.en";

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool process_exists(long long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH); }

class LocalEngine : public testing::Test {
protected:
    void SetUp() override {
        log_file_ = test::log_into(temp.path());
        ASSERT_TRUE(std::filesystem::exists(OZMI_TEST_LOCAL_PYTHON))
            << "the local engine's Python environment is missing: make it with src/speech/local/setup_env.sh "
            << std::filesystem::path(OZMI_TEST_LOCAL_PYTHON).parent_path().parent_path();
    }

    Settings settings(const std::string& model = TEST_MODEL) const {
        Settings s;
        s.local_model = model;
        s.local_python = OZMI_TEST_LOCAL_PYTHON;
        return s;
    }

    std::shared_ptr<LocalSpeechServer> server(const std::string& model = TEST_MODEL) {
        LocalEnginePlaces places{temp.path(), {}, OZMI_TEST_MODELS};
        LocalServerOptions options =
            local_server_options_from(settings(model), places, OZMI_LOCAL_SERVER_FOLDER, false);
        options.restart_delays = {200ms, 500ms};
        return std::make_shared<LocalSpeechServer>(std::move(options),
                                                   [this](const std::string& m) { reports.add(m); });
    }

    // A recognizer on {pcm}, played at {speed} times real time, whose events go into {events}.
    std::unique_ptr<TranscriptionRecognizer> recognizer(std::shared_ptr<LocalSpeechServer> to, const test::Samples& pcm,
                                                        double speed) {
        auto made = std::make_unique<TranscriptionRecognizer>(local_transcription_options(settings(), std::move(to)),
                                                              memory_input(test::pcm_bytes(pcm), speed),
                                                              [this](const std::string& m) { reports.add(m); });
        made->on_recognized([this](const RecognitionResult& result) {
            if (result.reason == ResultReason::RecognizedSpeech)
                events.add(result.text);
        });
        made->on_canceled([this](const RecognitionResult& result) { events.add("Canceled: " + result.error_details); });
        return made;
    }

    test::TempDir temp;
    std::filesystem::path log_file_;
    test::MessageLog reports;
    test::MessageLog events;
};

// The server dies while the user speaks: it is started again, and what was said arrives all the same.
TEST_F(LocalEngine, AServerKilledMidUtteranceStartsAgainAndTheUtterancesStillArrive) {
    auto local = server();
    ASSERT_TRUE(local->wait_ready(120s)) << ::testing::PrintToString(reports.all());
    const long long first = local->process_id();
    ASSERT_TRUE(process_exists(first));

    const test::Samples phrase = test::spoken("Hello world, how are you today?", temp.path());
    const test::Samples next = test::spoken("Please send the report before Friday.", temp.path());
    auto listening =
        recognizer(local, test::joined({test::silence(0.5), phrase, test::silence(1.5), next, test::silence(1.5)}), 1.0);
    listening->start_continuous_recognition();
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);

    ASSERT_TRUE(test::wait_until([&] { return events.all().size() >= 2; }, 90s))
        << ::testing::PrintToString(events.all()) << ::testing::PrintToString(reports.all());
    listening->stop_continuous_recognition();
    const auto texts = events.all();
    EXPECT_THAT(lower(texts[0]), HasSubstr("how are you today"));
    EXPECT_THAT(lower(texts[1]), HasSubstr("report"));
    EXPECT_EQ(local->starts(), 2);
    EXPECT_NE(local->process_id(), first);
    EXPECT_TRUE(reports.has_containing("The local speech engine stopped"));
}

// Quitting ends the child, and nothing of it is left running.
TEST_F(LocalEngine, StoppingLeavesNoProcess) {
    auto local = server();
    ASSERT_TRUE(local->wait_ready(120s)) << ::testing::PrintToString(reports.all());
    const long long pid = local->process_id();
    ASSERT_TRUE(process_exists(pid));
    local.reset();
    EXPECT_FALSE(process_exists(pid));
}

// An installed Ozmi's first start: no Python environment yet. It is made (once, from the pinned packages) before
// the server starts, and the live log says so.
TEST_F(LocalEngine, AMissingPythonEnvironmentIsMadeBeforeTheFirstStart) {
    Settings s = settings();
    s.local_python.clear();
    LocalEnginePlaces places{temp.path(), temp.path() / "python", OZMI_TEST_MODELS};
    LocalServerOptions options = local_server_options_from(s, places, OZMI_LOCAL_SERVER_FOLDER, false);
    ASSERT_EQ(options.python, temp.path() / "python" / "bin" / "python");
    LocalSpeechServer local(std::move(options), [this](const std::string& m) { reports.add(m); });
    ASSERT_TRUE(local.wait_ready(600s)) << ::testing::PrintToString(reports.all());
    EXPECT_TRUE(reports.has_containing("Setting up the local speech engine: a Python environment in " +
                                       (temp.path() / "python").string()));
    EXPECT_TRUE(reports.has_containing("The local speech engine's Python environment is ready"));
    EXPECT_EQ(test::read_file(temp.path() / "python" / "ozmi-requirements.txt"),
              test::read_file(std::filesystem::path(OZMI_LOCAL_SERVER_FOLDER) / "requirements.txt"));
}

// A model that cannot be used is named, with the setting that names it, once: no restarts in a loop.
TEST_F(LocalEngine, AModelFolderThatIsMissingIsNamedWithItsSetting) {
    const std::string missing = (temp.path() / "no-model-here").string();
    auto local = server(missing);
    std::string why;
    EXPECT_FALSE(local->wait_ready(60s, &why));
    EXPECT_THAT(why, HasSubstr(missing));
    EXPECT_TRUE(reports.has_containing("local_model (OZMI_LOCAL_MODEL)")) << ::testing::PrintToString(reports.all());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(local->starts(), 1);

    // An utterance said meanwhile is lost with the reason, and recognition goes on.
    auto listening = recognizer(local, test::joined({test::silence(0.5), test::spoken("Hello there.", temp.path()),
                                                     test::silence(1.5)}), 10.0);
    listening->start_continuous_recognition();
    EXPECT_TRUE(test::wait_until([&] { return reports.has_containing("An utterance was lost: "); }, 30s));
    listening->stop_continuous_recognition();
    EXPECT_TRUE(events.all().empty()) << ::testing::PrintToString(events.all());
}

// The command phrases said by the neural voice, through the whole way a user's are: the microphone's stream cut
// by the voice-activity detector, the server, and the command layer.
TEST_F(LocalEngine, TheCommandPhrasesAreHeardAsCommands) {
    auto local = server();
    const std::pair<const char*, const char*> phrases[] = {
        {"command-01-piper-ljspeech.wav", "enter"},
        {"command-02-piper-ljspeech.wav", "scroll_up"},
        {"command-03-piper-ljspeech.wav", "scroll_down"},
        {"command-04-piper-ljspeech.wav", "speak_selection"},
    };
    std::vector<test::Samples> audio;
    for (const auto& [file, command] : phrases) {
        audio.push_back(test::samples_of_wav(std::filesystem::path(OZMI_SPEECH_FIXTURES) / file));
        audio.push_back(test::silence(1.5));
    }
    auto listening = recognizer(local, test::joined(audio), 10.0);
    listening->start_continuous_recognition();
    ASSERT_TRUE(test::wait_until([&] { return events.all().size() >= std::size(phrases); }, 120s))
        << ::testing::PrintToString(events.all()) << ::testing::PrintToString(reports.all());
    listening->stop_continuous_recognition();
    const auto texts = events.all();
    for (std::size_t i = 0; i < std::size(phrases); ++i) {
        SCOPED_TRACE(texts[i]);
        const auto command = detect_command(texts[i]);
        ASSERT_TRUE(command.has_value());
        EXPECT_EQ(command->name, phrases[i].second);
    }
}

// A minute of noise, music and coughs goes through the detector and the server and comes out as no words.
TEST_F(LocalEngine, AMinuteOfNoiseTypesNothing) {
    auto local = server();
    std::vector<test::Samples> noise;
    for (const auto& entry : std::filesystem::directory_iterator(OZMI_SPEECH_FIXTURES))
        if (entry.path().filename().string().starts_with("noise-"))
            noise.push_back(test::samples_of_wav(entry.path()));
    ASSERT_GE(noise.size(), 6u);
    const test::Samples all = test::joined(noise);
    ASSERT_GE(all.size(), 60u * test::AUDIO_RATE);
    auto listening = recognizer(local, test::joined({all, test::silence(1.5)}), 10.0);
    listening->start_continuous_recognition();
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(all.size() * 1000 / test::AUDIO_RATE / 10)));
    listening->stop_continuous_recognition();
    ASSERT_TRUE(listening->wait_until_answered(120s));
    EXPECT_TRUE(events.all().empty()) << ::testing::PrintToString(events.all());
}

} // namespace
} // namespace ozmi::speech
