#pragma once

#include "base/os.h"
#include "speech/local_server.h"
#include "speech/speech_service.h"
#include "speech/transcription_recognizer.h"

#include <filesystem>
#include <memory>
#include <string>

namespace ozmi {
struct Settings;
}

namespace ozmi::speech {

// The folders of the local engine: Ozmi's Python environment and its models, in the per-user data folder.
struct LocalEnginePlaces {
    std::filesystem::path data_folder;
    std::filesystem::path python_environment;
    std::filesystem::path models;
};

// $XDG_DATA_HOME/ozmi (else ~/.local/share/ozmi) on Linux, %LOCALAPPDATA%\Ozmi on Windows.
LocalEnginePlaces local_engine_places(OsFamily os, const EnvironmentLookup& environment);

// The folder of the server's Python files: beside the executable in the build tree, share/ozmi once installed.
std::filesystem::path local_server_folder();

// How the server is started for these settings: the model, the voice when one reads aloud, the interpreter (or
// Ozmi's own environment, set up when missing), the threads of a laptop's CPU.
// {with_model} false: a server that only reads aloud, for the cloud engines.
LocalServerOptions local_server_options_from(const Settings& settings, const LocalEnginePlaces& places,
                                             const std::filesystem::path& server_folder, bool with_voice,
                                             bool with_model = true);

// The transcription engine's options for the local server: no fixed address, the server's own secret, the wake
// word in the prompt, and the longer waits a CPU needs.
TranscriptionOptions local_transcription_options(const Settings& settings, std::shared_ptr<LocalSpeechServer> server);

// Read-aloud through the local server's voice.
std::unique_ptr<Synthesizer> make_local_synthesizer(std::shared_ptr<LocalSpeechServer> server,
                                                    std::unique_ptr<class AudioOutput> output);

// Whether the settings call for reading aloud with the local voice: tts_engine, else local without a speech key.
bool reads_aloud_locally(const Settings& settings);

// {inner}'s recognizers with the local voice for reading aloud, for the cloud engines with tts_engine = local.
std::unique_ptr<SpeechService> with_local_voice(std::unique_ptr<SpeechService> inner,
                                                std::shared_ptr<LocalSpeechServer> server);

// The local engine: recognizers that send each utterance to the local server, which starts in the background at
// once; a synthesizer by tts_engine. {report} takes what the live log should show.
std::unique_ptr<SpeechService> make_local_speech_service(const Settings& settings,
                                                         std::shared_ptr<LocalSpeechServer> server,
                                                         TranscriptionRecognizer::Report report);

} // namespace ozmi::speech
