#pragma once

#include "base/logger.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ozmi {

// Everything Ozmi reads at start-up. The service keys are secrets: nothing here is ever logged.
struct Settings {
    std::string speech_key;
    std::string api_key;
    std::string mixpanel_token;
    std::string ga4_measurement_id;
    std::string ga4_api_secret;
    std::string openai_base_url = "https://api.openai.com/v1";
    // The model the AI notes are asked of; a compatible server may offer others only.
    std::string chat_model = "gpt-4o";
    std::string speech_endpoint =
        "wss://eastus.stt.speech.microsoft.com/speech/recognition/conversation/cognitiveservices/v1";
    std::string tts_endpoint = "https://eastus.tts.speech.microsoft.com/cognitiveservices/v1";
    std::string mixpanel_url = "https://api.mixpanel.com";
    std::string ga4_url = "https://www.google-analytics.com";
    std::string geo_url = "http://ip-api.com";
    // A device id; empty for the system's default microphone.
    std::string audio_input;
    // "local", "azure", "openai", or empty to let the keys decide.
    std::string speech_engine;
    // The local engine's model: a hub name or a folder.
    std::string local_model = "onnx-community/whisper-tiny.en";
    // "azure", "local", or empty: azure with a speech key, else local.
    std::string tts_engine;
    // The local read-aloud voice: a name of the hub's piper voices or a folder.
    std::string local_voice = "en_US-ljspeech-medium";
    // The local engine's Python interpreter; empty for Ozmi's own environment in its data folder.
    std::string local_python;
    // Empty for {openai_base_url}/audio/transcriptions.
    std::string transcription_url;
    std::string transcription_model = "whisper-1";
    // Empty: the service detects the language.
    std::string transcription_language;

    // The settings file that was consulted, whether or not it exists.
    std::filesystem::path file;
    // What is unsafe about the settings file or its folder, one text each; already in the file log, and for the
    // user to see in the live log too.
    std::vector<std::string> warnings;
};

// The process's own environment.
EnvironmentLookup process_environment();

// The per-user settings file: settings.ini in the configuration folder of {os}.
std::filesystem::path settings_file_path(OsFamily os, const EnvironmentLookup& environment);

// Reads "key = value" lines. Blank lines, lines starting with '#' or ';' and "[section]" headers are passed
// over; keys are matched without regard to case (they are returned in lower case); a value in matching quotes
// loses them. Lines without '=' are returned by number in {malformed_lines} when it is given.
std::map<std::string, std::string> parse_settings_text(std::string_view text,
                                                       std::vector<int>* malformed_lines = nullptr);

// The settings: each from its environment variable when that is set and not empty, else from the settings
// file, else its default. Logs one warning when the file can be read or changed by other users or belongs to
// another user, since it holds keys, and one when its folder can be changed by others or belongs to another user.
// The addresses are checked by net::refuse_plain_endpoints, which start-up calls next.
Settings load_settings(OsFamily os, const EnvironmentLookup& environment);

// load_settings for this machine and process.
Settings load_settings();

// A settings file with every setting as a commented line under a one-line explanation, defaults filled in.
std::string settings_file_template();

// Writes settings_file_template() into {file}, readable by its owner alone, and makes its folder, private too,
// when that is missing. Leaves a file that exists as it is and returns false; true when it wrote one. Throws
// std::filesystem::filesystem_error when it cannot.
bool create_settings_file(const std::filesystem::path& file);

} // namespace ozmi
