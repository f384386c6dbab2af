#include "fakes/fake_http_server.h"
#include "speech/azure_synthesizer.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <mutex>

namespace ozmi::speech {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::FakeHttpServer;

const std::string KEY = "tts-key-0a1b2c3d4e5f";

std::string wav_file(int rate, const std::string& pcm, const std::string& extra_chunk = {}) {
    const auto u32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    };
    const auto u16 = [](std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
    std::string fmt = u16(1) + u16(1) + u32(static_cast<std::uint32_t>(rate)) +
                      u32(static_cast<std::uint32_t>(rate * 2)) + u16(2) + u16(16);
    std::string body = "WAVE" + std::string("fmt ") + u32(16) + fmt + extra_chunk + "data" +
                       u32(static_cast<std::uint32_t>(pcm.size())) + pcm;
    return "RIFF" + u32(static_cast<std::uint32_t>(body.size())) + body;
}

// Records what it was asked to play.
class RecordingOutput final : public AudioOutput {
public:
    void play(WavClip clip, ErrorHandler) override {
        std::lock_guard lock(mutex_);
        clips.push_back(std::move(clip));
    }
    std::vector<WavClip> played() {
        std::lock_guard lock(mutex_);
        return clips;
    }

private:
    std::mutex mutex_;
    std::vector<WavClip> clips;
};

class SynthesizerTest : public testing::Test {
protected:
    void SetUp() override { log_file_ = test::log_into(folder_.path()); }
    void TearDown() override {
        synthesizer_.reset();
        EXPECT_EQ(test::read_file(log_file_).find(KEY), std::string::npos);
        for (const auto& e : errors())
            EXPECT_EQ(e.find(KEY), std::string::npos);
    }

    AzureSynthesizer& make(std::string endpoint, SynthesizerOptions options = {}) {
        SpeechConfig config;
        config.subscription_key = KEY;
        config.synthesis_endpoint = std::move(endpoint);
        auto output = std::make_unique<RecordingOutput>();
        output_ = output.get();
        synthesizer_ = std::make_unique<AzureSynthesizer>(config, std::move(output), options);
        return *synthesizer_;
    }

    Synthesizer::ErrorHandler collect() {
        return [this](const std::string& e) {
            std::lock_guard lock(mutex_);
            errors_.push_back(e);
        };
    }
    std::vector<std::string> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }

    test::TempDir folder_;
    std::filesystem::path log_file_;
    FakeHttpServer server_;
    RecordingOutput* output_ = nullptr;
    std::unique_ptr<AzureSynthesizer> synthesizer_;
    std::mutex mutex_;
    std::vector<std::string> errors_;
};

TEST_F(SynthesizerTest, PostsEscapedSsmlWithTheKeyHeaderAndPlaysTheReturnedWav) {
    const std::string pcm = std::string("\x01\x02\x03\x04", 4);
    // A LIST chunk before the samples, as real encoders write: the reader must walk the chunks.
    server_.respond_with([&](const FakeHttpServer::Request&) {
        return FakeHttpServer::Response{200, "audio/wav",
                                        wav_file(24000, pcm, "LIST" + std::string("\x03\0\0\0abc\0", 8))};
    });
    make(server_.base_url() + "/cognitiveservices/v1").speak_text_async("Tom & Jerry's <b>\"show\"</b>", collect());
    ASSERT_TRUE(test::wait_until([&] { return !output_->played().empty(); }));

    const auto request = server_.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/cognitiveservices/v1");
    EXPECT_TRUE(request.query.empty());
    EXPECT_EQ(request.headers.at("ocp-apim-subscription-key"), KEY);
    EXPECT_EQ(request.headers.at("content-type"), "application/ssml+xml");
    EXPECT_EQ(request.headers.at("x-microsoft-outputformat"), "riff-24khz-16bit-mono-pcm");
    EXPECT_FALSE(request.headers.at("user-agent").empty());
    EXPECT_EQ(request.body, "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'>"
                            "<voice name='en-US-AvaMultilingualNeural'>Tom &amp; Jerry&apos;s &lt;b&gt;&quot;show&quot;"
                            "&lt;/b&gt;</voice></speak>");
    const auto clip = output_->played().at(0);
    EXPECT_EQ(clip.sample_rate, 24000);
    EXPECT_EQ(clip.channels, 1);
    EXPECT_EQ(clip.pcm.toStdString(), pcm);
    EXPECT_TRUE(errors().empty());
}

TEST_F(SynthesizerTest, ReturnsBeforeTheServiceAnswers) {
    server_.respond_with([](const FakeHttpServer::Request&) {
        return FakeHttpServer::Response{200, "audio/wav", wav_file(16000, "\0\0"), 800ms};
    });
    auto& synthesizer = make(server_.base_url());
    synthesizer.speak_text_async("later", collect());
    EXPECT_TRUE(output_->played().empty());
    ASSERT_TRUE(test::wait_until([&] { return !output_->played().empty(); }));
}

struct FailureCase {
    const char* name;
    int status;
    std::string body;
    std::string words;
};

class SynthesisFailure : public SynthesizerTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(SynthesisFailure, IsReportedToTheRequestAndNothingPlays) {
    const auto& c = GetParam();
    server_.respond_with([&](const FakeHttpServer::Request&) {
        return FakeHttpServer::Response{c.status, "audio/wav", c.body};
    });
    make(server_.base_url()).speak_text_async("hello", collect());
    ASSERT_TRUE(test::wait_until([&] { return !errors().empty(); }));
    EXPECT_NE(errors().at(0).find(c.words), std::string::npos) << errors().at(0);
    EXPECT_TRUE(output_->played().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SynthesisFailure,
    testing::Values(FailureCase{"unauthorized", 401, "", "authentication failed (HTTP 401)"},
                    FailureCase{"throttled", 429, "", "HTTP 429"}, FailureCase{"server_error", 502, "", "HTTP 502"},
                    FailureCase{"not_a_wav", 200, "<html>oops</html>", "not a WAV"},
                    FailureCase{
                        "eight_bit_audio", 200,
                        "RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x40\x1f\0\0\x01\0\x08\0data\0\0\0\0"s,
                        "not 16-bit PCM"},
                    FailureCase{"no_samples", 200, "RIFF\x04\0\0\0WAVE"s, "no samples"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(SynthesizerTest, AnUnreachableServiceIsReportedWithoutTheAddressQuery) {
    SynthesizerOptions options;
    options.connect_timeout = 2s;
    // Port 9 on the loopback: nothing listens there.
    make("http://127.0.0.1:9/cognitiveservices/v1?secret=s3cr3t", options).speak_text_async("hi", collect());
    ASSERT_TRUE(test::wait_until([&] { return !errors().empty(); }));
    EXPECT_NE(errors().at(0).find("Speech synthesis failed"), std::string::npos);
    EXPECT_EQ(errors().at(0).find("s3cr3t"), std::string::npos);
}

TEST_F(SynthesizerTest, RequestsAreSpokenInTheOrderAsked) {
    server_.respond_with([](const FakeHttpServer::Request& r) {
        return FakeHttpServer::Response{200, "audio/wav",
                                        wav_file(16000, r.body.find("first") != std::string::npos
                                                            ? std::string("\x01\x00", 2)
                                                            : std::string("\x02\x00", 2))};
    });
    auto& synthesizer = make(server_.base_url());
    synthesizer.speak_text_async("first", collect());
    synthesizer.speak_text_async("second", collect());
    ASSERT_TRUE(test::wait_until([&] { return output_->played().size() == 2; }));
    EXPECT_EQ(output_->played()[0].pcm[0], '\x01');
    EXPECT_EQ(output_->played()[1].pcm[0], '\x02');
}

TEST_F(SynthesizerTest, ABadEndpointFailsTheCallItself) {
    EXPECT_THROW(make("wss://not-http.example/").speak_text_async("x", collect()), SpeechError);
    try {
        make("http://user:pa55word@192.0.2.7/cognitiveservices/v1").speak_text_async("x", collect());
        FAIL() << "a plain-text address of another machine was taken";
    } catch (const SpeechError& error) {
        EXPECT_NE(std::string(error.what()).find("The setting tts_endpoint is refused"), std::string::npos);
        EXPECT_EQ(std::string(error.what()).find("pa55word"), std::string::npos);
    }
}

TEST_F(SynthesizerTest, AudioIsBoundedAtSixteenMiBNotAtTheOtherServicesOneMiB) {
    const std::string long_speech(2 * 1024 * 1024, '\x01');
    const std::string endless(50 * 1024 * 1024, '\x01');
    server_.respond_with([&](const FakeHttpServer::Request& r) {
        return FakeHttpServer::Response{200, "audio/wav",
                                        wav_file(24000, r.body.find("long") != std::string::npos ? long_speech : endless)};
    });
    auto& synthesizer = make(server_.base_url());
    synthesizer.speak_text_async("long", collect());
    ASSERT_TRUE(test::wait_until([&] { return output_->played().size() == 1; }));
    EXPECT_EQ(output_->played()[0].pcm.size(), long_speech.size());
    synthesizer.speak_text_async("endless", collect());
    ASSERT_TRUE(test::wait_until([&] { return !errors().empty(); }));
    EXPECT_NE(errors().at(0).find("larger than 16 MiB"), std::string::npos) << errors().at(0);
    EXPECT_EQ(output_->played().size(), 1u);
}

TEST_F(SynthesizerTest, DestructionAbortsARequestInFlight) {
    server_.respond_with([](const FakeHttpServer::Request&) {
        return FakeHttpServer::Response{200, "audio/wav", wav_file(16000, "\0\0"), 3000ms};
    });
    make(server_.base_url()).speak_text_async("slow", collect());
    ASSERT_TRUE(test::wait_until([&] { return !server_.requests().empty(); }));
    const auto began = std::chrono::steady_clock::now();
    synthesizer_.reset();
    // A destructor that waited for the whole answer would take the server's full delay.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);
    EXPECT_TRUE(output_ == nullptr || errors().empty());
}

// Clipboard text that XML cannot carry as it is must still give a document the service accepts.
TEST(SynthesisSsml, TextXmlCannotCarryIsReplacedNotPassedOn) {
    struct Case {
        const char* name;
        std::string text;
        std::string spoken;
    };
    const std::vector<Case> cases = {
        {"invalid_utf8_byte", "Tom <\xff>", "Tom &lt;\xef\xbf\xbd&gt;"},
        {"truncated_sequence", "caf\xc3", "caf\xef\xbf\xbd"},
        {"vertical_tab_and_form_feed", "one\vtwo\fthree", "one two three"},
        {"escape_and_nul", "a\x1b[0m"s + '\0' + "b", "a [0m b"},
        {"noncharacter", "x\xef\xbf\xbey", "x y"},
        {"kept_as_they_are", "Caf\xc3\xa9\t\r\n\xf0\x9f\x98\x80", "Caf\xc3\xa9\t\r\n\xf0\x9f\x98\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(synthesis_ssml(c.text, "v", "en-US"),
                  "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'><voice name='v'>" +
                      c.spoken + "</voice></speak>")
            << c.name;
    }
}

} // namespace
} // namespace ozmi::speech
