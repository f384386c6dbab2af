/*
 * Builds the settings in layers: a field starts at its default, a non-empty value from the
 * settings file replaces that, and a non-empty environment variable wins over both. One table ties
 * a setting's key, variables, field and explanation together; loading walks it to fill the fields
 * and the template writer walks it to produce the file's text, so a new entry reaches both. The
 * file is found by the system's rules, parsed into a map with lower-cased keys and checked for
 * access by other users. An unreadable file or a malformed line is logged as a warning and loading
 * carries on.
 */
#include "base/settings.h"

#include "base/private_file.h"
#include "base/os.h"
#include "base/text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ozmi {

namespace {

// Turns a set but empty value into none, so that an empty variable falls through to the next
// source instead of blanking a setting.
std::optional<std::string> non_empty(std::optional<std::string> value) {
    if (value && value->empty())
        return std::nullopt;
    return value;
}

// A setting, the environment variables that supply it (first set one wins), its field and what it is for, in
// the one line the settings file Ozmi writes gives it.
struct SettingSource {
    const char* key;
    // Tried in order. An empty list makes the setting one that only the file can supply.
    std::vector<const char*> variables;
    // A pointer to member, so the same entry can read the field of a default object and write the
    // field of the one being loaded.
    std::string Settings::*field;
    const char* explanation;
};

const std::vector<SettingSource>& setting_sources() {
    // Built on the first call and shared from then on. The order here is the order of the settings
    // in the template. An explanation must hold no line break: the template puts "# " before it
    // only once, so the rest would land on a line that is not a comment.
    static const std::vector<SettingSource> sources = {
        {"speech_key", {"OZMI_SPEECH_KEY"}, &Settings::speech_key,
         "The key of your speech resource in the eastus region (its \"Keys and Endpoint\" page), for the azure "
         "engine; without a key Ozmi listens with the local engine."},
        {"api_key", {"OZMI_API_KEY", "OPENAI_API_KEY"}, &Settings::api_key,
         "The language model service's API key; without it the dictation is not turned into AI notes. Without "
         "speech_key, the openai engine recognises speech with it."},
        {"MIXPANEL_TOKEN", {"MIXPANEL_TOKEN"}, &Settings::mixpanel_token,
         "A Mixpanel project token for usage events; without it none go to Mixpanel."},
        {"GA4_MEASUREMENT_ID", {"GA4_MEASUREMENT_ID"}, &Settings::ga4_measurement_id,
         "A Google Analytics 4 measurement id (G-...); without it no events go to GA4."},
        {"GA4_API_SECRET", {"GA4_API_SECRET"}, &Settings::ga4_api_secret,
         "The Measurement Protocol API secret of that GA4 stream."},
        {"openai_base_url", {"OPENAI_BASE_URL"}, &Settings::openai_base_url,
         "Where the chat-completion requests go: any compatible server."},
        {"chat_model", {"OZMI_CHAT_MODEL"}, &Settings::chat_model,
         "The chat model that turns the dictation into AI notes; name one the server at openai_base_url offers."},
        {"speech_endpoint", {"OZMI_SPEECH_ENDPOINT"}, &Settings::speech_endpoint,
         "The speech-recognition address; its host name holds the region, which must be the key's."},
        {"tts_endpoint", {"OZMI_TTS_ENDPOINT"}, &Settings::tts_endpoint,
         "The read-aloud (text-to-speech) address, in the same region."},
        {"mixpanel_url", {"OZMI_MIXPANEL_URL"}, &Settings::mixpanel_url, "Where Mixpanel events go."},
        {"ga4_url", {"OZMI_GA4_URL"}, &Settings::ga4_url, "Where GA4 events go."},
        {"geo_url", {"OZMI_GEO_URL"}, &Settings::geo_url, "The country look-up the usage events carry."},
        {"audio_input", {"OZMI_AUDIO_INPUT"}, &Settings::audio_input,
         "A microphone's device id; left empty, the system's default microphone."},
        {"speech_engine", {"OZMI_SPEECH_ENGINE"}, &Settings::speech_engine,
         "Who recognises speech: local (on this computer, no account), azure (needs speech_key) or openai (a "
         "transcription service, with api_key); left empty, azure when speech_key is set, else openai when api_key "
         "is set, else local."},
        {"local_model", {"OZMI_LOCAL_MODEL"}, &Settings::local_model,
         "The local engine's speech model: a model name on the Hugging Face hub (fetched once) or a folder. "
         "onnx-community/whisper-base hears more exactly, in 99 languages, and takes a third longer."},
        {"tts_engine", {"OZMI_TTS_ENGINE"}, &Settings::tts_engine,
         "Who reads aloud: azure (needs speech_key) or local (a voice on this computer); left empty, azure when "
         "speech_key is set, else local."},
        {"local_voice", {"OZMI_LOCAL_VOICE"}, &Settings::local_voice,
         "The local voice that reads aloud: a name of the hub's piper voices, or a folder with one voice."},
        {"local_python", {"OZMI_LOCAL_PYTHON"}, &Settings::local_python,
         "The Python interpreter of the local engine; left empty, an environment of Ozmi's own in its data folder, "
         "made on first start."},
        {"transcription_url", {"OZMI_TRANSCRIPTION_URL"}, &Settings::transcription_url,
         "Where the openai engine sends each utterance; left empty, openai_base_url followed by "
         "/audio/transcriptions. A server on this machine needs no api_key when speech_engine is openai."},
        {"transcription_model", {"OZMI_TRANSCRIPTION_MODEL"}, &Settings::transcription_model,
         "The transcription model of the openai engine."},
        {"transcription_language", {}, &Settings::transcription_language,
         "The language spoken, as a code such as en or de; left empty, the service detects it."},
    };
    return sources;
}

// An address and the key that travels to it. The geolocation service takes none, so geo_url may stay plain http.
// "can be read by other users, can be changed by other users and belongs to another user"
std::string describe(const private_file::Exposure& exposure, bool reading_matters) {
    std::vector<std::string> parts;
    if (reading_matters && exposure.readable_by_others)
        parts.push_back("can be read by other users");
    if (exposure.writable_by_others)
        parts.push_back("can be changed by other users");
    if (exposure.owned_by_someone_else)
        parts.push_back("belongs to another user");
    std::string text;
    // The separator goes before each part but the first: " and " before the last one, ", " before
    // those between. With two parts, i = 1 is already the last, so they are joined by " and "
    // alone.
    for (std::size_t i = 0; i < parts.size(); ++i)
        text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return text;
}

// The shell command that makes {path} the user's alone.
std::string fix_command(const std::filesystem::path& path, const char* mode, bool owned_by_someone_else) {
    const std::string quoted = "'" + utf8_of(path) + "'";
    const std::string chmod = std::string("chmod ") + mode + " " + quoted;
    // Only the owner (or root) may change a file's mode, so ownership has to be taken first; &&
    // keeps chmod from running when chown failed.
    return owned_by_someone_else ? "sudo chown \"$USER\" " + quoted + " && " + chmod : chmod;
}

// The file holds service keys, so others must not read it; whoever may change it, or the folder it sits in, can
// send those keys and every dictated word to a server of their own.
std::vector<std::string> exposure_warnings(const std::filesystem::path& file) {
    std::vector<std::string> warnings;
    const private_file::Exposure of_file = private_file::exposure(file);
    if (of_file.any())
        warnings.push_back("Settings file " + utf8_of(file) + " " + describe(of_file, true) +
                           ", and it holds service keys; make it yours alone with: " +
                           fix_command(file, "600", of_file.owned_by_someone_else));
    const std::filesystem::path folder = file.parent_path();
    const private_file::Exposure of_folder = private_file::exposure(folder);
    // Reading is left out both here and in the call to describe, since listing the folder does not
    // reveal the keys. The condition and the flag must agree: a folder that is merely readable
    // would otherwise get a warning with no reason in it.
    if (of_folder.writable_by_others || of_folder.owned_by_someone_else)
        warnings.push_back("The settings folder " + utf8_of(folder) + " " + describe(of_folder, false) +
                           ", so the settings file in it can be replaced; make it yours alone with: " +
                           fix_command(folder, "700", of_folder.owned_by_someone_else));
    return warnings;
}

} // namespace

EnvironmentLookup process_environment() {
    return [](const std::string& name) { return environment_variable(name); };
}

// Only works out the path and creates nothing. For Linux with HOME=/home/u and no XDG_CONFIG_HOME
// it gives /home/u/.config/ozmi/settings.ini; with XDG_CONFIG_HOME=/x it gives
// /x/ozmi/settings.ini.
std::filesystem::path settings_file_path(OsFamily os, const EnvironmentLookup& environment) {
    const std::filesystem::path home = path_from_utf8(environment("HOME").value_or(""));
    std::filesystem::path folder;
    switch (os) {
    case OsFamily::Windows: {
        // The home folder stands in only when APPDATA is not set at all.
        const auto app_data = environment("APPDATA");
        folder = (app_data ? path_from_utf8(*app_data) : home) / "Ozmi";
        break;
    }
    case OsFamily::Darwin:
        folder = home / "Library" / "Application Support" / "Ozmi";
        break;
    case OsFamily::Linux: {
        // A relative XDG_CONFIG_HOME is invalid and must be ignored.
        const auto xdg = non_empty(environment("XDG_CONFIG_HOME"));
        if (xdg && path_from_utf8(*xdg).is_absolute())
            folder = path_from_utf8(*xdg) / "ozmi";
        else
            folder = home / ".config" / "ozmi";
        break;
    }
    }
    return folder / "settings.ini";
}

// Returns the values under lower-cased keys, so look-ups must lower-case theirs too. Malformed
// lines are skipped, and their numbers, counted from 1 with blank and comment lines included, go
// to {malformed_lines} unless it is null.
std::map<std::string, std::string> parse_settings_text(std::string_view text, std::vector<int>* malformed_lines) {
    // Some editors put this UTF-8 mark at the start of a file; left in, it would become part of
    // the first line and so of its key.
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    if (text.substr(0, byte_order_mark.size()) == byte_order_mark)
        text.remove_prefix(byte_order_mark.size());

    std::map<std::string, std::string> values;
    int number = 0;
    while (!text.empty() || number == 0) {
        ++number;
        const auto end = text.find('\n');
        std::string_view line = trim_ascii(text.substr(0, end));
        // When no line end is left, the rest of the text was the last line; emptying it ends the
        // loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        // Section headers carry no meaning: keys below different headers share one map.
        if (line.front() == '[' && line.back() == ']')
            continue;
        // The first equals sign divides the line, so a value may contain more of them: "a = b=c"
        // gives key "a" and value "b=c".
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || trim_ascii(line.substr(0, equals)).empty()) {
            if (malformed_lines)
                malformed_lines->push_back(number);
            continue;
        }
        std::string_view value = trim_ascii(line.substr(equals + 1));
        // One matching pair of quotes is taken off after trimming, which lets a value keep spaces
        // at its ends: '" x "' becomes ' x '. The size check leaves a lone quote character as it
        // is, because there it would be both front and back.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // Assignment makes the last of several lines with the same key win, even when its value is
        // empty.
        values[lower_ascii(trim_ascii(line.substr(0, equals)))] = std::string(value);
    }
    return values;
}

// A missing file is no error and brings no warning; the fields then come from the environment and
// the defaults.
Settings load_settings(OsFamily os, const EnvironmentLookup& environment) {
    Settings settings;
    settings.file = settings_file_path(os, environment);

    std::map<std::string, std::string> from_file;
    std::error_code error;
    // The overload with an error code reports a path that cannot be examined as false instead of
    // throwing.
    if (std::filesystem::is_regular_file(settings.file, error)) {
        std::ifstream in(settings.file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // A failed open shows in the state of {in}. An empty file does not: inserting nothing sets
        // the fail bit of {text}, so it passes as a file without settings.
        if (!in) {
            get_logger().log("Could not read the settings file " + utf8_of(settings.file), "WARNING");
        } else {
            std::vector<int> malformed;
            from_file = parse_settings_text(text.str(), &malformed);
            // Only line numbers: the line itself may hold a key.
            for (const int line : malformed)
                get_logger().log("Settings file " + utf8_of(settings.file) + ", line " + std::to_string(line) +
                                     ": not of the form key = value; passed over",
                                 "WARNING");
        }
        // Checked even when reading failed. The warnings are also kept in the result, so the
        // caller has them besides the log.
        settings.warnings = exposure_warnings(settings.file);
        for (const std::string& warning : settings.warnings)
            get_logger().log(warning, "WARNING");
    }

    for (const SettingSource& source : setting_sources()) {
        std::optional<std::string> value;
        for (const char* variable : source.variables) {
            value = non_empty(environment(variable));
            if (value)
                break;
        }
        if (!value) {
            // Keys in the table may be in capitals, such as MIXPANEL_TOKEN, while the map holds
            // them in lower case.
            const auto found = from_file.find(lower_ascii(source.key));
            // A line "key =" with nothing after it counts as absent, so the default stays.
            if (found != from_file.end() && !found->second.empty())
                value = found->second;
        }
        // Without a value the field is left untouched, which is what preserves its default.
        if (value)
            settings.*source.field = *value;
    }
    return settings;
}

Settings load_settings() { return load_settings(current_os(), process_environment()); }

// Each line is blank or starts with #, so parsing the untouched template yields no values and the
// defaults stay in force.
std::string settings_file_template() {
    std::string text = "# Ozmi's settings, read once at start-up. Each setting is a line \"key = value\"; a line that\n"
                       "# starts with # or ; is a comment. Remove the # before a setting to use it.\n"
                       "# An environment variable (named in brackets) that is set and not empty wins over its line.\n"
                       "# This file holds service keys: keep it private (chmod 600).\n";
    const Settings defaults;
    for (const SettingSource& source : setting_sources()) {
        text += "\n# ";
        text += source.explanation;
        text += " [";
        if (source.variables.empty())
            text += "this file only";
        // Names the variables in the order load_settings tries them: api_key gets "[OZMI_API_KEY,
        // else OPENAI_API_KEY]".
        for (std::size_t i = 0; i < source.variables.size(); ++i)
            text += std::string(i == 0 ? "" : ", else ") + source.variables[i];
        text += "]\n# ";
        text += source.key;
        text += " =";
        // Shows the default, so removing the # alone changes nothing; a setting without one ends
        // at the equals sign.
        if (const std::string& value = defaults.*source.field; !value.empty())
            text += " " + value;
        text += "\n";
    }
    return text;
}

// True when the file was written, false when something already had that name, which is then left
// alone. Failures to create or write are thrown as filesystem_error.
bool create_settings_file(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    const fs::path folder = file.parent_path();
    if (!fs::exists(folder)) {
        fs::create_directories(folder);
        // Applies to the settings folder alone and only when this call made it; parents and an
        // existing folder keep their permissions.
        fs::permissions(folder, fs::perms::owner_all);
    }
    // Must come before the first open below, which would empty an existing file.
    if (fs::exists(file))
        return false;
    // Private before anything is written; the keys the user adds later are then never readable by others.
    std::ofstream(file, std::ios::binary).close();
    // Also catches a failed creation, which the line above does not check: setting permissions on
    // a missing file throws.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    // Opening again truncates the empty file but keeps the permissions just set.
    std::ofstream out(file, std::ios::binary);
    out << settings_file_template();
    // Closing flushes the buffer, so a full disk may show only here; the state is therefore tested
    // afterwards.
    out.close();
    if (!out)
        throw fs::filesystem_error("cannot write the settings file", file,
                                   std::make_error_code(std::errc::io_error));
    return true;
}

} // namespace ozmi
