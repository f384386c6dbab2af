// Runs inside scripts/xsession: PulseAudio's pipe source is the microphone, its null sink the speaker.
#include "fakes/fake_http_server.h"
#include "fakes/fake_speech_server.h"
#include "speech/audio_output.h"
#include "speech/azure_recognizer.h"
#include "speech/azure_synthesizer.h"
#include "support/test_support.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace ozmi::speech {
namespace {

using namespace std::chrono_literals;

// The fake servers that check a key are built with it and the configurations carry it. The first
// test also searches the log file for it, so it has to be a text that no ordinary log line would
// contain.
const std::string KEY = "mic-test-key-99aa88bb77cc";

// getenv returns null for an unset variable, and a std::string must not be built from null, so
// unset reads as empty. SetUp relies on that to decide whether to skip.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Writes {pcm} into the microphone's pipe at the pace a microphone would hear it, then silence until stopped.
class PipeSpeaker {
public:
    // Opening a FIFO for writing blocks until some process has it open for reading. If the open
    // fails, no thread is started and ok() tells the test.
    PipeSpeaker(const std::string& fifo, QByteArray pcm) : pcm_(std::move(pcm)) {
        fd_ = ::open(fifo.c_str(), O_WRONLY);
        if (fd_ >= 0)
            thread_ = std::thread([this] { _run(); });
    }
    // The order matters: the flag ends the loop, the join waits for the last block, and only then
    // is the descriptor closed, so the thread never writes to a closed or reused one.
    ~PipeSpeaker() {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    void _run() {
        // 16000 samples a second, 2 bytes each, for 0.02 s: 640 bytes.
        constexpr qsizetype STEP = 640; // 20 ms
        qsizetype at = 0;
        const QByteArray silence(STEP, '\0');
        auto next = std::chrono::steady_clock::now();
        while (!done_) {
            // mid() returns what is left when fewer than STEP bytes remain: 1500 bytes go out as
            // 640, 640 and 220, and from then on every block is silence.
            const QByteArray block = at < pcm_.size() ? pcm_.mid(at, STEP) : silence;
            at += block.size();
            // write() may take only part of a block. The rest must follow before the next block,
            // or samples would be lost and the exact comparison in the test would fail.
            for (qsizetype written = 0; written < block.size();) {
                const auto n = ::write(fd_, block.constData() + written, static_cast<size_t>(block.size() - written));
                if (n <= 0)
                    return;
                written += n;
            }
            // The deadline advances from the previous deadline, not from the current time, so time
            // spent in write() does not add up to a slower pace.
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
    }

    QByteArray pcm_;
    int fd_ = -1;
    // Set by the destructor's thread while _run reads it on its own.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class RealAudioTest : public testing::Test {
protected:
    // GTEST_SKIP returns from here and keeps the test body from running, so without the sound
    // server no log is set up either.
    void SetUp() override {
        if (environment("OZMI_TEST_MIC_FIFO").empty())
            GTEST_SKIP() << "needs the sound server of scripts/xsession";
        log_file_ = test::log_into(folder_.path());
    }

    // Speech made now by espeak-ng, resampled to 16 kHz mono 16-bit without dither so every run is the same.
    QByteArray spoken(const std::string& sentence) {
        const auto wav = folder_ / "spoken.wav";
        const auto pcm = folder_ / "spoken.pcm";
        test::ProcessOptions speak;
        speak.args = {"-w", wav.string(), sentence};
        const auto made = test::run_process("/usr/bin/espeak-ng", speak);
        // EXPECT, not ASSERT, since ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(made.exit_code, 0) << made.err;
        test::ProcessOptions resample;
        // Raw output has no header, so the returned bytes are samples alone: the first test can
        // look for them in the received audio, and the last one puts its own WAV header before
        // them.
        resample.args = {"-R", wav.string(),     "-r", "16000", "-c",  "1",         "-b", "16",
                         "-e", "signed-integer", "-L", "-t",    "raw", pcm.string()};
        const auto converted = test::run_process("/usr/bin/sox", resample);
        EXPECT_EQ(converted.exit_code, 0) << converted.err;
        return QByteArray::fromStdString(test::read_file(pcm));
    }

    test::TempDir folder_;
    std::filesystem::path log_file_;
};

TEST_F(RealAudioTest, TheServiceReceivesExactlyTheSamplesThePipeMicrophoneHeard) {
    const QByteArray speech = spoken("Ozmi, please write this sentence down.");
    // More than half a second of sound (16000 bytes). An empty clip would be found in any audio,
    // and the test would pass without proving anything.
    ASSERT_GT(speech.size(), 16000);

    test::FakeSpeechServer server(KEY);
    SpeechConfig config;
    config.subscription_key = KEY;
    config.recognition_endpoint = server.url();
    // Qt 6.4 does not follow PulseAudio's default source, so the device is named by id.
    AzureRecognizer recognizer(config, microphone_input(environment("OZMI_TEST_MIC_DEVICE")));
    // Listening starts before the speaker exists, because the clip is played only once and its
    // opening samples must not be missed.
    recognizer.start_continuous_recognition();
    {
        PipeSpeaker speaker(environment("OZMI_TEST_MIC_FIFO"), speech);
        ASSERT_TRUE(speaker.ok());
        const bool heard = test::wait_until(
            [&] {
                // Silence may surround the speech, but its bytes must appear as one unbroken run
                // in the first turn; a single changed or dropped sample fails.
                const auto turns = server.turn_audio();
                return !turns.empty() && turns[0].contains(speech);
            },
            30s);
        recognizer.stop_continuous_recognition();
        EXPECT_TRUE(heard) << "the speech did not arrive bit for bit after the WAV header";
    }
    const auto violations = server.violations();
    EXPECT_TRUE(violations.empty()) << testing::PrintToString(violations);
    EXPECT_EQ(test::read_file(log_file_).find(KEY), std::string::npos);
}

TEST_F(RealAudioTest, TheMicrophoneIsListedByTheIdTheSettingUses) {
    const QByteArray wanted = QByteArray::fromStdString(environment("OZMI_TEST_MIC_DEVICE"));
    bool found = false;
    for (const auto& device : QMediaDevices::audioInputs())
        found = found || device.id() == wanted;
    EXPECT_TRUE(found);
}

TEST_F(RealAudioTest, AnUnknownDeviceIdFailsStartWithAMicrophoneError) {
    test::FakeSpeechServer server(KEY);
    SpeechConfig config;
    config.subscription_key = KEY;
    config.recognition_endpoint = server.url();
    // Built outside the try block: the error must come from the start, not from the constructor.
    AzureRecognizer recognizer(config, microphone_input("no-such-source"));
    try {
        recognizer.start_continuous_recognition();
        FAIL() << "start succeeded";
    } catch (const SpeechError& error) {
        EXPECT_NE(std::string(error.what()).find("no-such-source"), std::string::npos);
    }
}

TEST_F(RealAudioTest, ReadAloudPlaysOnTheDefaultSpeakerWithoutError) {
    const QByteArray speech = spoken("Read aloud.");
    std::string wav = "RIFF";
    // Little-endian, as WAV wants it: 16000 is 0x3E80 and becomes the bytes 80 3E 00 00.
    const auto u32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    };
    // The RIFF size counts what follows it: 4 for WAVE, 24 for the format chunk and 8 for the data
    // chunk's header make 36, plus the samples. The byte rate is 16000 * 2 = 32000. The short
    // literals need their explicit length because they contain zero bytes, at which a plain C
    // string would end.
    wav += u32(static_cast<std::uint32_t>(36 + speech.size())) + "WAVEfmt " + u32(16) +
           std::string("\x01\x00\x01\x00", 4) + u32(16000) + u32(32000) + std::string("\x02\x00\x10\x00", 4) + "data" +
           u32(static_cast<std::uint32_t>(speech.size())) + speech.toStdString();
    test::FakeHttpServer tts;
    tts.respond_with(
        [&](const test::FakeHttpServer::Request&) { return test::FakeHttpServer::Response(200, "audio/wav", wav); });
    SpeechConfig config;
    config.subscription_key = KEY;
    config.synthesis_endpoint = tts.base_url() + "/cognitiveservices/v1";
    // Declared outside the block below, so it outlives the synthesizer whose callback counts into
    // it, and is read only after the synthesizer is gone.
    std::atomic<int> errors{0};
    {
        AzureSynthesizer synthesizer(config, speaker_output());
        synthesizer.speak_text_async("Read aloud.", [&](const std::string&) { ++errors; });
        ASSERT_TRUE(test::wait_until([&] { return !tts.requests().empty(); }));
        // The clip lasts about a second; an error would be reported while it plays.
        std::this_thread::sleep_for(1500ms);
    }
    EXPECT_EQ(errors.load(), 0);
}

} // namespace
} // namespace ozmi::speech
