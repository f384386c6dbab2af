/*
 * Decides from the settings which recognition engine runs, and builds the speech service for it.
 * choose_speech_engine gives either an engine or the setting to fill in, with texts for the log
 * and the user; describe_engine and make_speech_service take the engine as given and do not check
 * the keys again. The transcription address is worked out in one function, so that the choice of
 * engine and the decision whether to hand out the API key rest on the same URL. No state is kept
 * between calls.
 */
#include "speech/speech_engine.h"

#include "net/endpoint.h"
#include "base/settings.h"
#include "base/os.h"
#include "speech/azure_speech_service.h"
#include "speech/local_speech_service.h"
#include "speech/transcription_speech_service.h"

#include <QString>
#include <QUrl>

namespace ozmi::speech {
namespace {

// Worded to stand between "Set " and a full stop in missing_api_key; a change here must still read
// as part of that sentence.
const char* const API_KEY_WAY = "api_key (environment variable OZMI_API_KEY, else OPENAI_API_KEY) for an "
                                "OpenAI-compatible transcription service; a transcription server on this machine "
                                "needs no key (speech_engine = openai, with transcription_url on localhost or "
                                "127.0.0.1)";
const char* const HOW_TO = "\nHow to get a key and set it: the section \"Getting started\" of Ozmi's README.";

// An address that does not parse strictly counts as remote, so a malformed URL leads to the
// request for a key and not to a keyless engine.
bool on_this_machine(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    return parsed.isValid() && net::is_loopback_host(parsed.host().toStdString());
}

std::string file_line(const std::string& setting, const std::filesystem::path& file) {
    return "the line \"" + setting + " = ...\" of the settings file " + file.string();
}

// The empty engine marks the failure; the other fields follow the order of EngineChoice: setting,
// short error for the log, full message for the user.
EngineChoice missing_speech_key(const std::filesystem::path& file) {
    return {std::nullopt, "speech_key", "The speech key is not set: the setting speech_key is empty.",
            "Ozmi cannot start: the setting speech_key is not set. Ozmi reads it from the environment variable "
            "OZMI_SPEECH_KEY or, when that is empty, from " +
                file_line("speech_key", file) + "." + HOW_TO};
}

EngineChoice missing_api_key(const std::filesystem::path& file) {
    return {std::nullopt, "api_key", "The API key is not set: the setting api_key is empty.",
            "Ozmi cannot start: the setting api_key is not set, which speech_engine = openai needs. Set " +
                std::string(API_KEY_WAY) + ". Ozmi reads it from the environment or, when that is empty, from " +
                file_line("api_key", file) + "." + HOW_TO};
}

} // namespace

// An explicit transcription_url is used exactly as written. Otherwise trailing slashes are dropped
// from the base first, so a base ending in "/v1" or "/v1//" gives "/v1/audio/transcriptions"
// either way.
std::string transcription_url_of(const Settings& settings) {
    if (!settings.transcription_url.empty())
        return settings.transcription_url;
    std::string base = settings.openai_base_url;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + "/audio/transcriptions";
}

EngineChoice choose_speech_engine(const Settings& settings, const std::filesystem::path& settings_file) {
    // The names are compared exactly, so "Azure" with a capital falls through to the error for
    // unknown names. A named engine without its key is an error too: it does not fall back to
    // another engine.
    if (settings.speech_engine == "azure")
        return settings.speech_key.empty() ? missing_speech_key(settings_file)
                                           : EngineChoice{SpeechEngine::Azure, {}, {}, {}};
    // Only a choice made on purpose goes to a keyless server: the chat service's base address, which the
    // transcription address follows, is often on this machine for reasons of its own.
    if (settings.speech_engine == "openai")
        return !settings.api_key.empty() || on_this_machine(transcription_url_of(settings))
                   ? EngineChoice{SpeechEngine::Transcription, {}, {}, {}}
                   : missing_api_key(settings_file);
    if (settings.speech_engine == "local")
        return {SpeechEngine::Local, {}, {}, {}};
    // The three known names have returned by now, so what is left here is a misspelt or unknown
    // one.
    if (!settings.speech_engine.empty())
        return {std::nullopt, "speech_engine", "The setting speech_engine is neither local, azure nor openai.",
                "Ozmi cannot start: the setting speech_engine is \"" + settings.speech_engine +
                    "\"; it takes local, azure or openai, or stays empty to let the keys decide. Ozmi reads it from the "
                    "environment variable OZMI_SPEECH_ENGINE or, when that is empty, from " +
                    file_line("speech_engine", settings_file) + "."};
    // From here on the setting is empty and the order decides: with both keys set, the speech key
    // wins. The local engine needs no key, so this path always ends with an engine.
    if (!settings.speech_key.empty())
        return {SpeechEngine::Azure, {}, {}, {}};
    if (!settings.api_key.empty())
        return {SpeechEngine::Transcription, {}, {}, {}};
    return {SpeechEngine::Local, {}, {}, {}};
}

// Compares the two addresses by scheme, host and port. An address that does not parse gives no
// key, and neither does a loopback host, even when openai_base_url names the same one.
std::string transcription_key_of(const Settings& settings) {
    const QUrl transcription(QString::fromStdString(transcription_url_of(settings)), QUrl::StrictMode);
    const QUrl base(QString::fromStdString(settings.openai_base_url), QUrl::StrictMode);
    if (!transcription.isValid() || !base.isValid() || net::is_loopback_host(transcription.host().toStdString()))
        return {};
    // Ports are compared with the scheme's default filled in, so an https address without a port
    // matches the same host with 443 written out. The same host under http does not match https.
    const bool same_service = transcription.scheme() == base.scheme() &&
                              transcription.host().compare(base.host(), Qt::CaseInsensitive) == 0 &&
                              transcription.port(transcription.scheme() == QStringLiteral("https") ? 443 : 80) ==
                                  base.port(base.scheme() == QStringLiteral("https") ? 443 : 80);
    return same_service ? settings.api_key : std::string();
}

std::string describe_engine(const Settings& settings, SpeechEngine engine) {
    switch (engine) {
    case SpeechEngine::Azure:
        return "azure (the cloud speech service)";
    case SpeechEngine::Transcription:
        return "openai (" + (settings.transcription_model.empty() ? std::string("whisper-1")
                                                                  : settings.transcription_model) +
               " at the transcription service)";
    case SpeechEngine::Local:
        return "local (" + settings.local_model + " on this computer)";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so that
    // compilers can warn when a new engine is not handled.
    return {};
}

std::unique_ptr<SpeechService> make_speech_service(const Settings& settings, SpeechEngine engine,
                                                   std::function<void(const std::string& message)> report) {
    // Asked once for all engines, since the local voice can also read aloud beside a cloud
    // recognizer.
    const bool local_voice = reads_aloud_locally(settings);
    // A server object is made only when this is called, so a cloud engine without the local voice
    // gets none. The captures are references, so the lambda must not outlive this call.
    const auto local_server = [&](bool with_model) {
        return std::make_shared<LocalSpeechServer>(
            local_server_options_from(settings, local_engine_places(current_os(), process_environment()),
                                      local_server_folder(), local_voice, with_model),
            report);
    };
    if (engine == SpeechEngine::Local)
        return make_local_speech_service(settings, local_server(true), report);
    std::unique_ptr<SpeechService> service = engine == SpeechEngine::Transcription
                                                 ? make_transcription_speech_service(settings, report)
                                                 : make_speech_service(settings);
    // The move in the second branch is needed: a unique_ptr cannot be copied, and the conditional
    // would otherwise try to.
    return local_voice ? with_local_voice(std::move(service), local_server(false)) : std::move(service);
}

} // namespace ozmi::speech
