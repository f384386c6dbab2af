// The real program, told to listen with the cloud speech service, refuses to start without its key and says which
// setting to fill in, and where. (Without any key and any engine named it listens with its local engine.)

#include "support/test_support.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ozmi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(MissingSpeechKey, EndsStartUpWithStatusOneNamingTheSettingAndItsFile) {
    test::TempDir temp;
    for (const char* folder : {"app", "work", "home", "cfg"})
        fs::create_directories(temp / folder);
    // A copy outside the build tree logs beside itself.
    fs::copy_file(OZMI_EXECUTABLE, temp / "app" / "ozmi");
    test::ProcessOptions options;
    options.working_directory = temp / "work";
    options.environment = {{"QT_QPA_PLATFORM", "offscreen"},
                           {"HOME", (temp / "home").string()},
                           {"XDG_CONFIG_HOME", (temp / "cfg").string()},
                           {"OZMI_SPEECH_ENGINE", "azure"},
                           {"OZMI_SPEECH_KEY", std::nullopt},
                           {"OZMI_API_KEY", std::nullopt},
                           {"OPENAI_API_KEY", std::nullopt}};
    options.timeout = 20s;
    const test::ProcessResult result = test::run_process(temp / "app" / "ozmi", options);

    EXPECT_EQ(result.exit_code, 1);
    EXPECT_THAT(result.err, HasSubstr("speech_key"));
    EXPECT_THAT(result.err, HasSubstr("OZMI_SPEECH_KEY"));
    EXPECT_THAT(result.err, HasSubstr((temp / "cfg" / "ozmi" / "settings.ini").string()));

    const auto lines = test::read_lines(temp / "app" / "app_log.txt");
    const auto error = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(" - ERROR - Exception in main application:") != std::string::npos;
    });
    ASSERT_NE(error, lines.end()) << test::read_file(temp / "app" / "app_log.txt");
    // The error's entry is the last one: its report follows on lines without a time stamp of their own.
    for (auto it = error + 1; it != lines.end(); ++it)
        EXPECT_THAT(*it, ::testing::Not(::testing::ContainsRegex("^[0-9]{4}-[0-9]{2}-[0-9]{2} ")));
    EXPECT_THAT(test::read_file(temp / "app" / "app_log.txt"), HasSubstr("speech key is not set"));
}

} // namespace
} // namespace ozmi
