#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ozmi::test {

// The folder that holds the test executable and the target program beside it.
std::filesystem::path test_folder();

// The target program (target_main.cpp).
std::filesystem::path target_program();

// A copy of the target program named {name} in a folder of its own, made once per name.
std::filesystem::path target_copy(const std::wstring& name);

// Sets an environment variable of this process while it lives; the runner's children inherit it.
class ScopedVariable {
public:
    ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
        std::wstring buffer(32768, L'\0');
        const DWORD length = GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length > 0 && length < buffer.size())
            previous_ = buffer.substr(0, length);
        SetEnvironmentVariableW(name, value.c_str());
    }
    ~ScopedVariable() { SetEnvironmentVariableW(name_, previous_ ? previous_->c_str() : nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const wchar_t* name_;
    std::optional<std::wstring> previous_;
};

// A fresh empty folder under the system's temporary folder; removed with the object.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The target program running in a mode of its own, its standard output read by the test line by line. Ends when
// the object goes: its standard input is closed, which ends every long-running mode, and a process that still
// runs after a generous while is killed.
class TargetProcess {
public:
    explicit TargetProcess(const std::vector<std::wstring>& args, const std::filesystem::path& program = target_program());
    ~TargetProcess();
    TargetProcess(const TargetProcess&) = delete;
    TargetProcess& operator=(const TargetProcess&) = delete;

    // The next line of output without its line end; empty once the output has ended.
    std::string read_line();
    int pid() const { return static_cast<int>(process_.dwProcessId); }
    // Closes the standard input and waits for the end; the exit status.
    int finish();

private:
    PROCESS_INFORMATION process_{};
    HANDLE input_ = nullptr;
    HANDLE output_ = nullptr;
    std::string pending_;
};

// Waits for {condition}, pumping this thread's messages meanwhile, for at most {limit_ms}; whether it came true.
// A bound on a hang, not a timed expectation: callers assert on what they waited for.
template <typename Condition> bool wait_for(Condition condition, int limit_ms = 15000) {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(limit_ms);
    while (!condition()) {
        if (GetTickCount64() >= end)
            return false;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return true;
}

} // namespace ozmi::test
