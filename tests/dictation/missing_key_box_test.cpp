// On a desktop, the real program's missing-key box offers to write the settings file and opens it in the
// desktop's editor. The editor here is a stand-in xdg-open first on PATH, which keeps a copy of what it was
// asked to open.

#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace ozmi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string xdotool(const std::vector<std::string>& args) {
    test::ProcessOptions options;
    options.args = args;
    options.timeout = 15s;
    std::string out = test::run_process("/usr/bin/xdotool", options).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

class MissingKeyBox : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs inside scripts/xsession";
        for (const char* folder : {"app", "work", "home", "cfg", "bin"})
            fs::create_directories(temp_ / folder);
        fs::copy_file(OZMI_EXECUTABLE, temp_ / "app" / "ozmi");
        test::write_file(temp_ / "bin" / "xdg-open",
                         "#!/bin/sh\n"
                         "echo \"$*\" >>'" + opened().string() + "'\n"
                         "env >'" + (temp_ / "editor-env").string() + "'\n"
                         "cp \"${1#file://}\" '" + (temp_ / "editor-copy").string() + "'\n");
        fs::permissions(temp_ / "bin" / "xdg-open", fs::perms::owner_all);
    }

    fs::path settings_file() const { return temp_ / "cfg" / "ozmi" / "settings.ini"; }
    fs::path opened() const { return temp_ / "opened"; }

    // Starts the program without a key, presses the box's file button by its shortcut ({key}: alt+c for
    // "Create", alt+o for "Open") and waits for the end.
    test::ProcessResult answer_the_box(const std::string& key) const {
        test::ProcessOptions options;
        options.working_directory = temp_ / "work";
        options.environment = {{"QT_QPA_PLATFORM", "xcb"},
                               {"HOME", (temp_ / "home").string()},
                               {"XDG_CONFIG_HOME", (temp_ / "cfg").string()},
                               {"OZMI_SPEECH_ENGINE", "azure"},
                               {"OZMI_SPEECH_KEY", std::nullopt},
                               {"OZMI_API_KEY", std::nullopt},
                               {"OPENAI_API_KEY", std::nullopt},
                               // Keys that do not stop the box: the editor must not see them.
                               {"MIXPANEL_TOKEN", "secret-mixpanel-token"},
                               {"GA4_API_SECRET", "secret-ga4-secret"},
                               {"PATH", (temp_ / "bin").string() + ":" + std::getenv("PATH")}};
        test::ChildProcess child(temp_ / "app" / "ozmi", options);
        const auto find_box = [&] {
            return xdotool({"search", "--onlyvisible", "--pid", std::to_string(child.pid()), "--name", "^Ozmi$"});
        };
        EXPECT_TRUE(test::wait_until([&] { return !find_box().empty(); }, 15s)) << "no box appeared";
        // A key that reaches the box before it has the focus is lost: press again until the box is gone.
        for (int attempt = 0; attempt < 10; ++attempt) {
            const std::string box = find_box();
            if (box.empty())
                break;
            xdotool({"windowactivate", "--sync", box});
            xdotool({"key", key});
            test::wait_until([&] { return find_box().empty(); }, 2s);
        }
        auto result = child.wait(20s);
        // The stand-in editor is started apart from the program, which may end before it has run.
        test::wait_until([&] { return fs::exists(opened()); }, 5s);
        return result;
    }

    test::TempDir temp_;
};

TEST_F(MissingKeyBox, ItsButtonWritesAPrivateSettingsFileAndOpensItInTheEditor) {
    const test::ProcessResult result = answer_the_box("alt+c");
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_THAT(result.err, HasSubstr("the setting speech_key is not set"));
    EXPECT_THAT(result.err, HasSubstr("the section \"Getting started\" of Ozmi's README"));

    ASSERT_TRUE(fs::exists(settings_file()));
    EXPECT_EQ(fs::status(settings_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(settings_file().parent_path()).permissions(), fs::perms::owner_all);
    const std::string text = test::read_file(settings_file());
    for (const char* line : {"\n# speech_key =\n", "\n# api_key =\n", "\n# audio_input =\n"})
        EXPECT_THAT(text, HasSubstr(line));

    EXPECT_EQ(test::read_file(opened()), settings_file().string() + "\n");
    EXPECT_EQ(test::read_file(temp_ / "editor-copy"), text);
    const std::string editor_environment = test::read_file(temp_ / "editor-env");
    EXPECT_THAT(editor_environment, HasSubstr("\nXDG_CONFIG_HOME=" + (temp_ / "cfg").string() + "\n"));
    EXPECT_THAT(editor_environment, ::testing::Not(HasSubstr("secret-")));
    // The log still ends with the start-up's error.
    EXPECT_THAT(test::read_lines(temp_ / "app" / "app_log.txt").back(), ::testing::Not(::testing::ContainsRegex(
                                                                            "^[0-9]{4}-[0-9]{2}-[0-9]{2} .* - INFO - ")));
}

TEST_F(MissingKeyBox, AFileThatIsThereAlreadyIsOpenedAsItIs) {
    fs::create_directories(settings_file().parent_path());
    // No key in it: an API key alone would start the transcription engine instead of the box.
    test::write_file(settings_file(), "audio_input = mine\n");
    const test::ProcessResult result = answer_the_box("alt+o");
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(test::read_file(settings_file()), "audio_input = mine\n");
    EXPECT_EQ(test::read_file(opened()), settings_file().string() + "\n");
}

} // namespace
} // namespace ozmi
