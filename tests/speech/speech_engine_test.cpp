#include "base/settings.h"
#include "speech/speech_engine.h"
#include "speech/transcription_speech_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ozmi::speech {
namespace {

using ::testing::HasSubstr;

// Which engine the settings call for; without one, the message must name every way out, and the file.
TEST(SpeechEngineChoice, FollowsTheSettingThenTheKeysOrNamesWhatToSet) {
    struct Row {
        const char* name;
        std::string engine, speech_key, api_key, transcription_url;
        std::optional<SpeechEngine> expected;
        // Texts the message must hold when no engine is chosen.
        std::vector<std::string> message;
    };
    const std::string local = "http://127.0.0.1:8080/v1/audio/transcriptions";
    const Row rows[] = {
        {"speech key only", "", "s", "", "", SpeechEngine::Azure, {}},
        {"both keys: the speech key wins", "", "s", "a", "", SpeechEngine::Azure, {}},
        {"API key only", "", "", "a", "", SpeechEngine::Transcription, {}},
        {"openai chosen, no key, a local server", "openai", "", "", local, SpeechEngine::Transcription, {}},
        {"openai chosen, no key, localhost by name", "openai", "", "", "http://localhost:9/x",
         SpeechEngine::Transcription, {}},
        // A local server is used without a key only when chosen by name: a chat server on this machine alone
        // must not turn on listening to it.
        {"no key, a local server, no engine named", "", "", "", local, std::nullopt, {"speech_key", "api_key"}},
        {"openai chosen with both keys", "openai", "s", "a", "", SpeechEngine::Transcription, {}},
        {"azure chosen with both keys", "azure", "s", "a", "", SpeechEngine::Azure, {}},
        {"neither key",
         "",
         "",
         "",
         "",
         std::nullopt,
         {"speech_key", "OZMI_SPEECH_KEY", "api_key", "OZMI_API_KEY", "OPENAI_API_KEY", "transcription_url"}},
        {"neither key, a remote server", "", "", "", "https://stt.example/v1/audio/transcriptions", std::nullopt,
         {"speech_key", "api_key"}},
        {"azure chosen without its key", "azure", "", "a", "", std::nullopt, {"speech_key", "OZMI_SPEECH_KEY"}},
        {"openai chosen without its key, a remote server", "openai", "s", "", "", std::nullopt,
         {"api_key", "OZMI_API_KEY", "OPENAI_API_KEY", "speech_engine = openai"}},
        {"an unknown engine", "whisper", "s", "a", "", std::nullopt, {"speech_engine", "\"whisper\"", "azure or openai"}},
    };
    const std::filesystem::path file = "/home/u/.config/ozmi/settings.ini";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Settings settings;
        settings.speech_engine = row.engine;
        settings.speech_key = row.speech_key;
        settings.api_key = row.api_key;
        settings.transcription_url = row.transcription_url;
        const EngineChoice choice = choose_speech_engine(settings, file);
        EXPECT_EQ(choice.engine, row.expected);
        if (row.expected)
            continue;
        EXPECT_FALSE(choice.setting.empty());
        EXPECT_THAT(choice.message, HasSubstr(file.string()));
        for (const std::string& text : row.message)
            EXPECT_THAT(choice.message, HasSubstr(text));
    }
}

TEST(SpeechEngineChoice, TheTranscriptionSettingsDefaultToTheBaseUrlAndWhisper) {
    Settings settings;
    settings.openai_base_url = "http://127.0.0.1:7/v1/";
    settings.api_key = "k";
    TranscriptionOptions options = transcription_options_from(settings);
    EXPECT_EQ(options.url, "http://127.0.0.1:7/v1/audio/transcriptions");
    EXPECT_EQ(options.model, "whisper-1");
    EXPECT_EQ(options.key, "k");
    EXPECT_EQ(options.language, "");

    settings.transcription_url = "https://stt.example/t";
    settings.transcription_model = "large-v3";
    settings.transcription_language = "de";
    options = transcription_options_from(settings);
    EXPECT_EQ(options.url, "https://stt.example/t");
    EXPECT_EQ(options.model, "large-v3");
    EXPECT_EQ(options.language, "de");
}

} // namespace
} // namespace ozmi::speech
