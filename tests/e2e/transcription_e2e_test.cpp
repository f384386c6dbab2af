// The real program with the transcription engine: speech made at test time goes into the real microphone, the
// fake transcription service on 127.0.0.1 answers, and the texts are typed into a real xterm.

#include "e2e_support.h"
#include "fakes/fake_transcription_server.h"
#include "speech/test_audio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ozmi::e2e {
namespace {

using namespace std::chrono_literals;

TEST(TranscriptionEndToEnd, TwoPhrasesApartAreTwoRequestsTypedInOrder) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs inside scripts/xsession";
    ASSERT_NE(std::getenv("OZMI_TEST_MIC_FIFO"), nullptr) << "runs inside scripts/xsession";
    test::TempDir temp;
    const test::Samples first = test::spoken("Hello world.", temp.path());
    const test::Samples second = test::spoken("How are you today?", temp.path());

    // A service on this machine: the API key belongs to the chat service and must not reach it.
    test::FakeTranscriptionServer service;
    service.script({{200, "Hello world.", 0ms}, {200, "How are you today?", 0ms}});
    CloudFakes fakes;
    OzmiProgram program(temp.path() / "ozmi");
    // No speech key: the API key chooses the transcription engine.
    Environment environment = merged(program.base_environment(), fakes.environment());
    environment["OZMI_SPEECH_KEY"] = std::nullopt;
    environment["OZMI_TRANSCRIPTION_URL"] = service.url();

    Xterm xterm(temp.path());
    xterm.focus();
    Microphone microphone;
    ASSERT_TRUE(microphone.ok());
    ASSERT_TRUE(program.start(environment)) << program.log();
    xdotool({"key", "ctrl+alt+s"});
    ASSERT_TRUE(program.wait_for_log("Ready to recognize speech", 20s)) << program.log_of_this_run();

    microphone.say(test::pcm_bytes(test::joined({test::silence(0.5), first, test::silence(1.5), second,
                                                 test::silence(1.5)})));
    EXPECT_TRUE(test::wait_until([&] { return xterm.text() == "Hello world. How are you today?"; }, 30s))
        << xterm.text() << "\n" << program.log_of_this_run();
    ASSERT_TRUE(microphone.wait_until_said());

    const auto uploads = service.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    for (const auto& upload : uploads) {
        EXPECT_EQ(upload.sample_rate, 16000);
        EXPECT_EQ(upload.channels, 1);
        EXPECT_GT(upload.peak(), 5000) << "no speech in the upload";
        EXPECT_EQ(upload.authorization, "") << "the API key went to a server on this machine";
    }
    EXPECT_TRUE(service.violations().empty()) << ::testing::PrintToString(service.violations());

    xdotool({"key", "ctrl+alt+x"});
    EXPECT_EQ(program.wait(20s).exit_code, 0);
    EXPECT_EQ(service.uploads().size(), 2u) << "quitting sent silence";
    const std::string log = program.log();
    for (const std::string& key : service_keys())
        EXPECT_EQ(log.find(key), std::string::npos) << "the log shows the key " << key;
}

} // namespace
} // namespace ozmi::e2e
