#include "base/logger.h"
#include "target_process.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace ozmi {
namespace {

// Sets or clears an environment variable of this process while it lives.
class ScopedVariable {
public:
    ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
        wchar_t buffer[32768];
        const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
        if (length > 0)
            previous_ = std::wstring(buffer, length);
        SetEnvironmentVariableW(name, value);
    }
    ~ScopedVariable() { SetEnvironmentVariableW(name_, previous_ ? previous_->c_str() : nullptr); }

private:
    const wchar_t* name_;
    std::optional<std::wstring> previous_;
};

TEST(WindowsLogPlacement, ReadsTheExecutableAndTheUsersFolders) {
    const ScopedVariable local(L"LOCALAPPDATA", L"C:\\users\\Zo\u00eb\\AppData\\Local");
    const ScopedVariable profile(L"USERPROFILE", L"C:\\users\\Zo\u00eb");
    const LogPlacement placement = LogPlacement::current();
    EXPECT_EQ(placement.os, OsFamily::Windows);
    EXPECT_EQ(placement.executable.filename(), "ozmi_win_tests.exe");
    EXPECT_TRUE(placement.executable.is_absolute());
    EXPECT_EQ(placement.local_app_data, "C:\\users\\Zo\xc3\xab\\AppData\\Local");
    EXPECT_EQ(placement.home, "C:\\users\\Zo\xc3\xab");
    // The build tree is named in upper case; Windows file names do not care.
    EXPECT_TRUE(placement.development_run);
}

TEST(WindowsLogPlacement, AnUnsetLocalAppDataIsNone) {
    const ScopedVariable local(L"LOCALAPPDATA", nullptr);
    const LogPlacement placement = LogPlacement::current();
    EXPECT_EQ(placement.local_app_data, std::nullopt);
    EXPECT_TRUE(placement.home.has_value());
}

} // namespace
} // namespace ozmi

namespace ozmi {
namespace {

std::string utf8_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A packaged run whose own folder cannot take the probe file falls back to the per-user folder.
TEST(WindowsLogPath, UnwritableProgramFolderFallsBackToTheUsersFolder) {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    const std::filesystem::path root = std::filesystem::path(temp) / L"ozmi-log-path-test";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / L"home");

    LogPlacement placement;
    placement.os = OsFamily::Windows;
    placement.development_run = false;
    // A folder that does not exist takes no probe file.
    placement.executable = root / L"missing" / L"ozmi.exe";
    placement.home = utf8_of(root / L"home");

    placement.local_app_data = utf8_of(root / L"local");
    EXPECT_EQ(choose_log_path(placement, "app_log.txt"), root / L"local" / L"Ozmi" / L"app_log.txt");
    EXPECT_TRUE(std::filesystem::is_directory(root / L"local" / L"Ozmi"));

    placement.local_app_data.reset();
    EXPECT_EQ(choose_log_path(placement, "app_log.txt"), root / L"home" / L"Ozmi" / L"app_log.txt");

    // A writable program folder keeps the log beside the program and leaves no probe file behind.
    std::filesystem::create_directories(root / L"app");
    placement.executable = root / L"app" / L"ozmi.exe";
    EXPECT_EQ(choose_log_path(placement, "app_log.txt"), root / L"app" / L"app_log.txt");
    EXPECT_FALSE(std::filesystem::exists(root / L"app" / L".ozmi_log_test"));
    std::filesystem::remove_all(root);
}

} // namespace
} // namespace ozmi
