/*
 * Checks how the user's settings decide which speech engine listens, and which address, model,
 * language and key a transcription request gets. Each test fills a Settings object by hand and
 * passes it to the functions under test, so no server or microphone is set up here. Two of the
 * tests are tables whose rows differ in a few values, with a trace naming the row that failed. The
 * key rules are checked both on the function that picks the key and on the finished options.
 */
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
        // Empty means that no engine may be chosen; the loop then checks the message instead.
        std::optional<SpeechEngine> expected;
        // Texts the message must hold when no engine is chosen.
        std::vector<std::string> message;
    };
    // Shared by a row that names openai and one that names no engine, so that the name alone makes
    // the difference between Transcription and Local.
    const std::string local = "http://127.0.0.1:8080/v1/audio/transcriptions";
    // After the name come engine, speech key, API key and transcription URL. An engine that is
    // named is not replaced by another: "azure" with only an API key gives no engine, though the
    // same API key with no engine named gives Transcription.
    const Row rows[] = {
        {"speech key only", "", "s", "", "", SpeechEngine::Azure, {}},
        {"both keys: the speech key wins", "", "s", "a", "", SpeechEngine::Azure, {}},
        {"API key only", "", "", "a", "", SpeechEngine::Transcription, {}},
        {"openai chosen, no key, a local server", "openai", "", "", local, SpeechEngine::Transcription, {}},
        {"openai chosen, no key, localhost by name", "openai", "", "", "http://localhost:9/x",
         SpeechEngine::Transcription, {}},
        // A transcription server on this machine is used without a key only when chosen by name: a chat server on
        // this machine alone must not turn on listening to it. Without a key Ozmi listens with its own engine.
        {"no key, a local server, no engine named", "", "", "", local, SpeechEngine::Local, {}},
        {"openai chosen with both keys", "openai", "s", "a", "", SpeechEngine::Transcription, {}},
        {"azure chosen with both keys", "azure", "s", "a", "", SpeechEngine::Azure, {}},
        {"neither key", "", "", "", "", SpeechEngine::Local, {}},
        {"neither key, a remote server", "", "", "", "https://stt.example/v1/audio/transcriptions", SpeechEngine::Local,
         {}},
        {"local chosen with both keys", "local", "s", "a", "", SpeechEngine::Local, {}},
        {"azure chosen without its key", "azure", "", "a", "", std::nullopt, {"speech_key", "OZMI_SPEECH_KEY"}},
        {"openai chosen without its key, a remote server", "openai", "s", "", "", std::nullopt,
         {"api_key", "OZMI_API_KEY", "OPENAI_API_KEY", "speech_engine = openai"}},
        {"an unknown engine", "whisper", "s", "a", "", std::nullopt, {"speech_engine", "\"whisper\"", "local, azure or openai"}},
    };
    // Only the path's text matters: it must turn up in the message. The test neither creates nor
    // reads the file.
    const std::filesystem::path file = "/home/u/.config/ozmi/settings.ini";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Made anew for each row, so nothing set by an earlier row can affect the choice.
        Settings settings;
        settings.speech_engine = row.engine;
        settings.speech_key = row.speech_key;
        settings.api_key = row.api_key;
        settings.transcription_url = row.transcription_url;
        const EngineChoice choice = choose_speech_engine(settings, file);
        EXPECT_EQ(choice.engine, row.expected);
        if (row.expected)
            continue;
        // A failed choice must also say which setting is at fault, apart from the message.
        EXPECT_FALSE(choice.setting.empty());
        EXPECT_THAT(choice.message, HasSubstr(file.string()));
        for (const std::string& text : row.message)
            EXPECT_THAT(choice.message, HasSubstr(text));
    }
}

TEST(SpeechEngineChoice, TheTranscriptionSettingsDefaultToTheBaseUrlAndWhisper) {
    Settings settings;
    // The trailing slash is deliberate: joining the path to it must not give "v1//audio".
    settings.openai_base_url = "https://api.example/v1/";
    settings.api_key = "k";
    TranscriptionOptions options = transcription_options_from(settings);
    EXPECT_EQ(options.url, "https://api.example/v1/audio/transcriptions");
    EXPECT_EQ(options.model, "whisper-1");
    EXPECT_EQ(options.key, "k");
    EXPECT_EQ(options.language, "");

    // The base URL stays set, so this shows that an explicit address replaces it whole, with no
    // path added to it.
    settings.transcription_url = "https://stt.example/t";
    settings.transcription_model = "large-v3";
    settings.transcription_language = "de";
    options = transcription_options_from(settings);
    EXPECT_EQ(options.url, "https://stt.example/t");
    EXPECT_EQ(options.model, "large-v3");
    EXPECT_EQ(options.language, "de");
}

// The API key belongs to openai_base_url's service: it goes to a transcription address of that service alone, and
// never to a server on this machine, whoever runs it.
TEST(SpeechEngineChoice, TheApiKeyGoesOnlyToTheServiceItBelongsTo) {
    // An empty transcription address means the one made from the base. Otherwise scheme, host and
    // port must match: "API.example" equals "api.example" and an explicit 443 equals the https
    // default, while the path does not count. Plain http, port 8443 or another host gets no key.
    // The two rows with a local base get none even though both addresses agree, and neither does
    // text that is not a URL.
    const struct {
        const char* base;
        const char* transcription;
        bool gets_key;
    } rows[] = {
        {"https://api.example/v1", "", true},
        {"https://api.example/v1", "https://API.example/v1/audio/transcriptions", true},
        {"https://api.example/v1", "https://api.example:443/other/path", true},
        {"https://api.example/v1", "https://stt.example/v1/audio/transcriptions", false},
        {"https://api.example/v1", "http://api.example/v1/audio/transcriptions", false},
        {"https://api.example/v1", "https://api.example:8443/v1/audio/transcriptions", false},
        {"https://api.example/v1", "http://127.0.0.1:8080/v1/audio/transcriptions", false},
        {"http://localhost:8000/v1", "", false},
        {"http://127.0.0.1:8000/v1", "http://127.0.0.1:8000/v1/audio/transcriptions", false},
        {"https://api.example/v1", "not a url", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.base) + " / " + row.transcription);
        Settings settings;
        settings.openai_base_url = row.base;
        settings.transcription_url = row.transcription;
        settings.api_key = "sk-key";
        // The empty string means no key. Both calls must agree, since the recognizer is given the
        // options and not the result of the first function.
        EXPECT_EQ(transcription_key_of(settings), row.gets_key ? "sk-key" : "");
        EXPECT_EQ(transcription_options_from(settings).key, row.gets_key ? "sk-key" : "");
    }
}

} // namespace
} // namespace ozmi::speech
