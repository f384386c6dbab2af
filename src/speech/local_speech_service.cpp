#include "speech/local_speech_service.h"

#include "base/settings.h"
#include "base/text.h"
#include "speech/audio_input.h"
#include "speech/audio_output.h"
#include "speech/azure_speech_service.h"
#include "speech/azure_synthesizer.h"
#include "speech/http_synthesizer.h"
#include "speech/transcription_speech_service.h"

#include <QCoreApplication>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace ozmi::speech {
namespace {

using namespace std::chrono_literals;

// How long a request waits for the server to come up: a restart after a crash takes a few seconds, and the first
// start after a fetch loads the model. An utterance spoken while the model is still being fetched is lost then,
// with the reason, rather than held for minutes.
constexpr auto SERVER_WAIT = 30s;
// The wake word, which the models would otherwise write as the words it sounds like.
constexpr const char* PROMPT_WORDS = "Ozmi.";

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<TranscriptionTarget> resolve(LocalSpeechServer& server, std::string* why) {
    auto endpoint = server.wait_ready(SERVER_WAIT, why);
    if (!endpoint)
        return std::nullopt;
    return TranscriptionTarget{endpoint->base_url + "/audio/transcriptions", endpoint->secret};
}

class LocalSynthesizer final : public HttpSynthesizer {
public:
    LocalSynthesizer(std::shared_ptr<LocalSpeechServer> server, std::unique_ptr<AudioOutput> output)
        : HttpSynthesizer(std::move(output)), server_(std::move(server)) {
        // The server is started by the first text to read, unless the local engine started it already: a user of
        // a cloud engine who never has a text read pays nothing for the voice.
        begin();
    }
    ~LocalSynthesizer() override { finish(); }

private:
    net::HttpRequest _request(const std::string& text, const std::atomic<bool>* cancel) override {
        std::string why;
        const auto endpoint = server_->wait_ready(SERVER_WAIT, &why);
        if (!endpoint)
            throw SpeechError(why);
        net::HttpRequest request;
        request.method = "POST";
        request.url = endpoint->base_url + "/audio/speech";
        request.headers = {{"Authorization", "Bearer " + endpoint->secret}, {"Content-Type", "application/json"}};
        request.body = nlohmann::json{{"input", text}, {"response_format", "wav"}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
        request.connect_timeout = 5s;
        // The voice is fetched on its first use; a long text takes a while on a CPU.
        request.total_timeout = 120s;
        request.cancel = cancel;
        request.max_reply_bytes = 64 * 1024 * 1024;
        return request;
    }

    std::shared_ptr<LocalSpeechServer> server_;
};

class LocalSpeechService final : public SpeechService {
public:
    LocalSpeechService(TranscriptionOptions options, SpeechConfig defaults, bool local_voice,
                       std::shared_ptr<LocalSpeechServer> server, TranscriptionRecognizer::Report report)
        : options_(std::move(options)), defaults_(std::move(defaults)), local_voice_(local_voice),
          server_(std::move(server)), report_(std::move(report)) {
        // In the background from the start, so that a fetch or a model's loading is done before the user speaks.
        server_->start();
    }

    std::unique_ptr<Recognizer> create_recognizer(const SpeechConfig& config) override {
        const std::string& device = config.audio_input.empty() ? defaults_.audio_input : config.audio_input;
        return std::make_unique<TranscriptionRecognizer>(options_, microphone_input(device), report_);
    }

    std::unique_ptr<Synthesizer> create_synthesizer(const SpeechConfig& config) override {
        if (local_voice_)
            return make_local_synthesizer(server_, speaker_output());
        return cloud_synthesizer(config, defaults_);
    }

private:
    TranscriptionOptions options_;
    SpeechConfig defaults_;
    bool local_voice_;
    std::shared_ptr<LocalSpeechServer> server_;
    TranscriptionRecognizer::Report report_;
};

class WithLocalVoice final : public SpeechService {
public:
    WithLocalVoice(std::unique_ptr<SpeechService> inner, std::shared_ptr<LocalSpeechServer> server)
        : inner_(std::move(inner)), server_(std::move(server)) {}

    std::unique_ptr<Recognizer> create_recognizer(const SpeechConfig& config) override {
        return inner_->create_recognizer(config);
    }
    std::unique_ptr<Synthesizer> create_synthesizer(const SpeechConfig&) override {
        return make_local_synthesizer(server_, speaker_output());
    }

private:
    std::unique_ptr<SpeechService> inner_;
    std::shared_ptr<LocalSpeechServer> server_;
};

} // namespace

bool reads_aloud_locally(const Settings& settings) {
    if (!settings.tts_engine.empty())
        return settings.tts_engine == "local";
    return settings.speech_key.empty();
}

std::unique_ptr<SpeechService> with_local_voice(std::unique_ptr<SpeechService> inner,
                                                std::shared_ptr<LocalSpeechServer> server) {
    return std::make_unique<WithLocalVoice>(std::move(inner), std::move(server));
}

LocalEnginePlaces local_engine_places(OsFamily os, const EnvironmentLookup& environment) {
    const auto non_empty = [&](const char* name) -> std::optional<std::filesystem::path> {
        const auto value = environment(name);
        if (!value || value->empty())
            return std::nullopt;
        const std::filesystem::path path = path_from_utf8(*value);
        // A relative XDG folder is invalid and is passed over, as the XDG rules say.
        return path.is_absolute() ? std::optional(path) : std::nullopt;
    };
    const std::filesystem::path home = path_from_utf8(environment("HOME").value_or(""));
    std::filesystem::path data;
    if (os == OsFamily::Windows)
        data = non_empty("LOCALAPPDATA").value_or(home / "AppData" / "Local") / "Ozmi";
    else
        data = non_empty("XDG_DATA_HOME").value_or(home / ".local" / "share") / "ozmi";
    return {data, data / "python", data / "models"};
}

std::filesystem::path local_server_folder() {
    const std::filesystem::path program_folder = QCoreApplication::applicationDirPath().toStdString();
    if (std::filesystem::is_directory(program_folder / "local_speech"))
        return program_folder / "local_speech";
    return program_folder.parent_path() / "share" / "ozmi" / "local_speech";
}

LocalServerOptions local_server_options_from(const Settings& settings, const LocalEnginePlaces& places,
                                             const std::filesystem::path& server_folder, bool with_voice,
                                             bool with_model) {
    LocalServerOptions options;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    options.arguments = {(server_folder / "ozmi_speech_server.py").string(), "--models-dir", places.models.string(),
                         "--threads", std::to_string(std::min(4u, cores))};
    if (with_model)
        options.arguments.insert(options.arguments.end(), {"--model", settings.local_model});
    if (with_voice)
        options.arguments.insert(options.arguments.end(), {"--voice", settings.local_voice});
    if (!settings.local_python.empty()) {
        options.python = path_from_utf8(settings.local_python);
        return options;
    }
    options.environment_folder = places.python_environment;
    options.python = places.python_environment / "bin" / "python";
    options.setup = server_folder / "setup_env.sh";
    // An environment made for other pinned versions is made again.
    options.needs_setup = read_file(places.python_environment / "ozmi-requirements.txt") !=
                          read_file(server_folder / "requirements.txt");
    return options;
}

TranscriptionOptions local_transcription_options(const Settings& settings, std::shared_ptr<LocalSpeechServer> server) {
    TranscriptionOptions options;
    options.model = settings.local_model;
    options.language = settings.transcription_language;
    options.prompt_words = PROMPT_WORDS;
    options.resolve_target = [server](std::string* why) { return resolve(*server, why); };
    // A CPU takes about a second for an utterance of any length up to 30 s on two cores, more when busy.
    options.request_timeout = 20s;
    options.timeout_per_second = 1s;
    options.max_in_flight = 2;
    return options;
}

std::unique_ptr<Synthesizer> make_local_synthesizer(std::shared_ptr<LocalSpeechServer> server,
                                                    std::unique_ptr<AudioOutput> output) {
    return std::make_unique<LocalSynthesizer>(std::move(server), std::move(output));
}

std::unique_ptr<SpeechService> make_local_speech_service(const Settings& settings,
                                                         std::shared_ptr<LocalSpeechServer> server,
                                                         TranscriptionRecognizer::Report report) {
    return std::make_unique<LocalSpeechService>(local_transcription_options(settings, server),
                                                speech_config_from(settings), reads_aloud_locally(settings),
                                                std::move(server), std::move(report));
}

} // namespace ozmi::speech
