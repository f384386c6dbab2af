/*
 * Checks where the settings file lies on each system, how its text is parsed, how the file, the
 * environment and the defaults are merged, and which warnings a loosely protected file draws. The
 * path and parser tests are pure: they hand in a map as the environment, or a string as the file.
 * The loading tests share a fixture that points the lookup at a temporary folder and sends the log
 * to a file there. They change the environment map or write the file first, then load, then
 * compare the returned settings with the lines the load left in the log.
 */
#include "base/settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <unistd.h>

namespace ozmi {
namespace {

using Environment = std::map<std::string, std::string>;

// The lambda holds its own copy of the map, so it may outlive the argument, but later changes to
// the map do not reach a lookup already made. An absent name gives nullopt while a present but
// empty one gives an empty string, a difference the tests for empty variables depend on.
EnvironmentLookup lookup_in(const Environment& environment) {
    return [environment](const std::string& name) -> std::optional<std::string> {
        const auto found = environment.find(name);
        if (found == environment.end())
            return std::nullopt;
        return found->second;
    };
}

// An XDG_CONFIG_HOME that is empty or relative counts as missing, so with HOME=/home/u the value
// "cfg" still leads to /home/u/.config. The folder is "ozmi" on Linux but "Ozmi" on the other two
// systems. On Windows APPDATA decides even though HOME is set as well.
TEST(SettingsFile, LiesInThePerUserConfigurationFolderOfEachSystem) {
    struct Case {
        const char* name;
        OsFamily os;
        Environment environment;
        const char* expected;
    };
    const Case cases[] = {
        {"xdg folder", OsFamily::Linux, {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}}, "/cfg/ozmi/settings.ini"},
        {"no xdg folder", OsFamily::Linux, {{"HOME", "/home/u"}}, "/home/u/.config/ozmi/settings.ini"},
        {"empty xdg folder", OsFamily::Linux, {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}},
         "/home/u/.config/ozmi/settings.ini"},
        {"relative xdg folder", OsFamily::Linux, {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "cfg"}},
         "/home/u/.config/ozmi/settings.ini"},
        {"appdata", OsFamily::Windows, {{"HOME", "/home/u"}, {"APPDATA", "/roaming"}}, "/roaming/Ozmi/settings.ini"},
        {"macOS", OsFamily::Darwin, {{"HOME", "/Users/u"}},
         "/Users/u/Library/Application Support/Ozmi/settings.ini"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(settings_file_path(c.os, lookup_in(c.environment)), std::filesystem::path(c.expected)) << c.name;
}

TEST(SettingsText, ReadsKeyValueLinesAndPassesOverTheRest) {
    std::vector<int> malformed;
    // The text mixes a byte order mark, both kinds of line end and a last line without one. None
    // of these may end up in a key or value.
    const auto values = parse_settings_text("\xEF\xBB\xBF# keys for Ozmi\r\n"
                                            "[ozmi]\r\n"
                                            "speech_key = abc123 \r\n"
                                            "  API_KEY=\"sk-with = sign\"\n"
                                            "; a comment\n"
                                            "\n"
                                            "not a setting\n"
                                            "= no key\n"
                                            "audio_input='mic 2'\n"
                                            "empty =\n"
                                            "last=no line end",
                                            &malformed);
    // Keys come back in lower case, and blanks and one pair of surrounding quotes are dropped from
    // values. Only the first equals sign splits a line, so API_KEY="sk-with = sign" keeps its
    // second one. A key with nothing after the sign is still present, with an empty value.
    const std::map<std::string, std::string> expected = {
        {"speech_key", "abc123"}, {"api_key", "sk-with = sign"}, {"audio_input", "mic 2"},
        {"empty", ""},           {"last", "no line end"},
    };
    EXPECT_EQ(values, expected);
    // Line numbers count from 1 and include comments, blank lines and the section header: "not a
    // setting" is the seventh line and "= no key" the eighth.
    EXPECT_EQ(malformed, (std::vector<int>{7, 8}));
}

class SettingsLoading : public ::testing::Test {
protected:
    void SetUp() override {
        // The log must be redirected before a test loads anything, since warnings() counts what
        // lands in this file.
        log_file_ = test::log_into(temp_ / "log");
        std::filesystem::create_directories(temp_ / "cfg" / "ozmi");
        environment_ = {{"HOME", (temp_ / "home").string()}, {"XDG_CONFIG_HOME", (temp_ / "cfg").string()}};
    }

    std::filesystem::path settings_file() const { return temp_ / "cfg" / "ozmi" / "settings.ini"; }

    // The mode is set after writing and replaces the old one entirely, so the umask of the test
    // run has no influence on it.
    void write_settings(const std::string& text, std::filesystem::perms perms) const {
        test::write_file(settings_file(), text);
        std::filesystem::permissions(settings_file(), perms);
    }

    // Builds a new lookup on each call, so a test can change environment_ between two loads and
    // the second one sees it.
    Settings load() const { return load_settings(OsFamily::Linux, lookup_in(environment_)); }

    // Counts over the whole log since SetUp, not just the last load. A test that loads several
    // times has to compare with an earlier count.
    int warnings() const {
        int count = 0;
        for (const auto& line : test::read_lines(log_file_))
            count += line.find(" - WARNING - ") != std::string::npos;
        return count;
    }

    test::TempDir temp_;
    std::filesystem::path log_file_;
    Environment environment_;
};

constexpr auto PRIVATE = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

TEST_F(SettingsLoading, EnvironmentWinsOverTheFileAndTheFileOverDefaults) {
    // The keys are written in both cases on purpose: MIXPANEL_TOKEN in capitals has to fill the
    // same setting as its lower-case form.
    write_settings("speech_key = from-file\napi_key = file-api\nopenai_base_url = http://127.0.0.1:9/v1\n"
                   "MIXPANEL_TOKEN = file-token\n",
                   PRIVATE);
    environment_["OZMI_SPEECH_KEY"] = "from-env";
    environment_["OPENAI_API_KEY"] = "openai-env";
    environment_["MIXPANEL_TOKEN"] = "";

    const Settings settings = load();
    EXPECT_EQ(settings.speech_key, "from-env");
    EXPECT_EQ(settings.api_key, "openai-env");
    EXPECT_EQ(settings.openai_base_url, "http://127.0.0.1:9/v1");
    // An empty variable counts as unset.
    EXPECT_EQ(settings.mixpanel_token, "file-token");
    EXPECT_EQ(settings.ga4_url, Settings{}.ga4_url);
    EXPECT_EQ(settings.file, settings_file());

    // Completes the order for this one setting: "file-api" from the file lost to OPENAI_API_KEY
    // above, and that now loses to OZMI_API_KEY.
    environment_["OZMI_API_KEY"] = "ozmi-env";
    EXPECT_EQ(load().api_key, "ozmi-env");
    EXPECT_EQ(warnings(), 0);
}

TEST_F(SettingsLoading, MissingFileGivesDefaultsWithoutComplaint) {
    const Settings settings = load();
    EXPECT_TRUE(settings.speech_key.empty());
    EXPECT_EQ(settings.openai_base_url, "https://api.openai.com/v1");
    EXPECT_EQ(warnings(), 0);
}

TEST_F(SettingsLoading, FileOthersCanReadDrawsOneWarningNamingItButNeverTheKeys) {
    // Both the key's value and the stray line contain "secret", so the single search at the end
    // proves that neither was copied into the log. The stray line may be reported by its number
    // only.
    write_settings("speech_key = very-secret-key\nstray line with another-secret\n",
                   PRIVATE | std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    EXPECT_EQ(load().speech_key, "very-secret-key");

    const std::string log = test::read_file(log_file_);
    EXPECT_EQ(warnings(), 2) << log; // the unreadable line and the permissions
    EXPECT_NE(log.find("can be read by other users"), std::string::npos) << log;
    EXPECT_NE(log.find(settings_file().string()), std::string::npos) << log;
    EXPECT_NE(log.find("line 2"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

// The file the missing-key box writes: every setting the README lists, commented out so that it changes
// nothing until the user fills it in, and each read back once its # is removed.
TEST_F(SettingsLoading, TheWrittenFileIsPrivateAndEverySettingInItReadsBackOnceUncommented) {
    // SetUp has already made the folder, so it is removed here with its parent. Creation then has
    // to make both levels itself, and the folder's mode checked below is the one it chose.
    std::filesystem::remove_all(temp_ / "cfg");
    ASSERT_TRUE(create_settings_file(settings_file()));
    EXPECT_EQ(std::filesystem::status(settings_file()).permissions(), PRIVATE);
    EXPECT_EQ(std::filesystem::status(settings_file().parent_path()).permissions(), std::filesystem::perms::owner_all);

    const std::string text = test::read_file(settings_file());
    std::vector<int> malformed;
    // As written, the file must yield no values and no malformed lines, so its explanations have
    // to be proper comments too.
    EXPECT_TRUE(parse_settings_text(text, &malformed).empty()) << text;
    EXPECT_TRUE(malformed.empty());
    EXPECT_EQ(load().openai_base_url, Settings{}.openai_base_url);
    EXPECT_EQ(warnings(), 0);

    // Spelled as in the file, capitals included, because the raw text is searched for these names.
    // The parsed map is asked for the lower-case form.
    const std::string readme_settings[] = {"speech_key",      "api_key",    "MIXPANEL_TOKEN", "GA4_MEASUREMENT_ID",
                                           "GA4_API_SECRET",  "openai_base_url", "chat_model", "speech_endpoint", "tts_endpoint",
                                           "mixpanel_url",    "ga4_url",    "geo_url",        "audio_input",
                                           "speech_engine",   "local_model", "tts_engine",    "local_voice",
                                           "local_python",    "transcription_url", "transcription_model",
                                           "transcription_language"};
    std::string uncommented;
    // Matches a commented-out setting: one hash, one space, a single word, a space and an equals
    // sign. Dropping two characters turns "# speech_key =" into "speech_key =", while explanations
    // of another shape stay comments.
    const std::regex setting_line("^# [A-Za-z0-9_]+ =.*");
    for (const std::string& line : test::read_lines(settings_file()))
        uncommented += (std::regex_match(line, setting_line) ? line.substr(2) : line) + "\n";
    const auto values = parse_settings_text(uncommented);
    for (const std::string& key : readme_settings) {
        // Each setting's line comes right after its explanation, which ends with its environment variables.
        EXPECT_NE(text.find("]\n# " + key + " ="), std::string::npos) << key << " is not in:\n" << text;
        std::string lower = key;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_TRUE(values.contains(lower)) << key;
    }
    // With each listed key found above, equal sizes mean the file has no setting that is missing
    // from the list.
    EXPECT_EQ(values.size(), std::size(readme_settings));
    EXPECT_EQ(values.at("speech_endpoint"), Settings{}.speech_endpoint) << "defaults are shown";
    EXPECT_EQ(values.at("speech_key"), "");

    // A file that is there already is left alone.
    test::write_file(settings_file(), "speech_key = mine\n");
    EXPECT_FALSE(create_settings_file(settings_file()));
    EXPECT_EQ(test::read_file(settings_file()), "speech_key = mine\n");
}

// Whoever may change the file or its folder can send the keys, and every word dictated, to a server of their own.
TEST_F(SettingsLoading, FileOrFolderOthersCanReachOrThatIsNotOursDrawsAWarning) {
    namespace fs = std::filesystem;
    const unsigned nobody = test::unprivileged_uid();
    struct Case {
        const char* name;
        unsigned file_mode;
        unsigned folder_mode;
        bool file_owned_by_another = false;
        bool folder_owned_by_another = false;
        std::vector<std::string> expected; // one text per warning, in order
    };
    // A folder others may only read and enter (0755) draws nothing; write access for the group
    // (0775) is enough for a warning. Two faults of the file's mode share one warning, as 0666
    // shows, whereas file and folder are reported separately, the file first.
    const Case cases[] = {
        {"private", 0600, 0755, false, false, {}},
        {"read by the group", 0640, 0700, false, false, {"can be read by other users"}},
        {"changed by the group", 0620, 0700, false, false, {"can be changed by other users"}},
        {"read and changed by all",
         0666,
         0700,
         false,
         false,
         {"can be read by other users and can be changed by other users"}},
        {"another user's file", 0600, 0700, true, false, {"belongs to another user, and"}},
        {"folder open to all", 0600, 0777, false, false, {"settings folder"}},
        {"another user's folder", 0600, 0755, false, true, {"settings folder"}},
        {"file and folder", 0644, 0775, false, false, {"can be read by other users", "settings folder"}},
    };
    const fs::path folder = settings_file().parent_path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.file_owned_by_another || c.folder_owned_by_another) && !test::running_as_root())
            continue; // only root can hand a file to another user
        // The cases share one file and folder, so each sets both modes and both owners anew.
        // Otherwise the file given away in one case would still belong to another user in the
        // next. The -1 leaves the group as it is.
        write_settings("speech_key = very-secret-key\n", static_cast<fs::perms>(c.file_mode));
        fs::permissions(folder, static_cast<fs::perms>(c.folder_mode));
        ASSERT_EQ(chown(settings_file().c_str(), c.file_owned_by_another ? nobody : geteuid(), -1), 0);
        ASSERT_EQ(chown(folder.c_str(), c.folder_owned_by_another ? nobody : geteuid(), -1), 0);
        const int warnings_before = warnings();

        const Settings settings = load();

        EXPECT_EQ(settings.speech_key, "very-secret-key");
        // Has to stop the test on a mismatch, because the loop below indexes the warnings by the
        // expected count.
        ASSERT_EQ(settings.warnings.size(), c.expected.size());
        EXPECT_EQ(warnings() - warnings_before, static_cast<int>(c.expected.size()));
        const std::string log = test::read_file(log_file_);
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_NE(settings.warnings[i].find(c.expected[i]), std::string::npos) << settings.warnings[i];
            EXPECT_NE(log.find(settings.warnings[i]), std::string::npos) << log;
            // The expected text also selects the remedy to look for: exactly "settings folder"
            // means chmod 700 on the folder, anything else chmod 600 on the file. In the "file and
            // folder" case the first warning must name the file's command and the second the
            // folder's.
            const bool about_the_folder = c.expected[i] == "settings folder";
            EXPECT_NE(settings.warnings[i].find(about_the_folder ? "chmod 700 '" + folder.string() + "'"
                                                                 : "chmod 600 '" + settings_file().string() + "'"),
                      std::string::npos)
                << settings.warnings[i];
            // The chown advice must appear exactly when the item the warning is about has another
            // owner, and be absent when only its mode is too open.
            const bool not_ours = about_the_folder ? c.folder_owned_by_another : c.file_owned_by_another;
            EXPECT_EQ(settings.warnings[i].find("sudo chown") != std::string::npos, not_ours) << settings.warnings[i];
        }
        EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    }
}

} // namespace
} // namespace ozmi
