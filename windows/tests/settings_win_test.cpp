// The settings on Windows: the folder comes from APPDATA, which the system keeps in UTF-16, and a profile name
// outside the ANSI code page must survive the whole way to the file that is read.

#include "base/settings.h"

#include "base/logger.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>

namespace ozmi {
namespace {

class WindowsSettings : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
        // Greek, Japanese and an emoji: none of them is in a Western ANSI code page.
        root_ = std::filesystem::path(temp) / L"ozmi-settings-\u03b6\u00eb \u65e5\u672c \U0001F600";
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / L"Ozmi");
        ASSERT_TRUE(GetEnvironmentVariableW(L"APPDATA", saved_, MAX_PATH) > 0);
        ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", root_.c_str()));
        ASSERT_TRUE(SetEnvironmentVariableW(L"OZMI_API_KEY", nullptr));
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"APPDATA", saved_);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::filesystem::path root_;
    wchar_t saved_[MAX_PATH] = {};
};

TEST_F(WindowsSettings, TheFileUnderANonAnsiProfileFolderIsFoundAndRead) {
    {
        std::ofstream file(root_ / L"Ozmi" / L"settings.ini", std::ios::binary);
        file << "api_key = from-the-file\nopenai_base_url = https://example.invalid/v1\n";
    }
    const Settings settings = load_settings();
    EXPECT_EQ(settings.file, root_ / L"Ozmi" / L"settings.ini");
    EXPECT_EQ(settings.api_key, "from-the-file");
    EXPECT_EQ(settings.openai_base_url, "https://example.invalid/v1");
    EXPECT_TRUE(settings.warnings.empty());
}

TEST_F(WindowsSettings, EnvironmentValuesArriveAsUtf8) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"OZMI_API_KEY", L"k\u00eby-\u65e5"));
    const Settings settings = load_settings();
    EXPECT_EQ(settings.api_key, "k\xC3\xABy-\xE6\x97\xA5");
    SetEnvironmentVariableW(L"OZMI_API_KEY", nullptr);
}

} // namespace
} // namespace ozmi
