/*
 * Finds the target program beside the test executable, copies it under other names, and runs it
 * with pipes on its standard streams. A TargetProcess starts its child in the constructor;
 * read_line() then takes output through a buffer, and finish() closes the input and collects the
 * exit status. The destructor calls finish() too, so a test may leave it out.
 */
#include "target_process.h"

#include <map>
#include <stdexcept>

namespace ozmi::test {

namespace {

// Quoting keeps an argument with spaces, or an empty one, as a single argument. The text goes in
// as it is: t.exe with port and 80 becomes "t.exe" "port" "80".
void quote_into(std::wstring& line, const std::wstring& arg) {
    if (!line.empty())
        line += L' ';
    line += L'"';
    line += arg;
    line += L'"';
}

} // namespace

std::filesystem::path test_folder() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return std::filesystem::path(path).parent_path();
}

std::filesystem::path target_program() {
    return test_folder() / OZMI_WIN_TARGET;
}

std::filesystem::path target_copy(const std::wstring& name) {
    static std::map<std::wstring, std::filesystem::path> copies;
    // A repeated name gets the copy made earlier in this run, which may be running by now and
    // could then not be replaced.
    if (const auto it = copies.find(name); it != copies.end())
        return it->second;
    const std::filesystem::path folder = test_folder() / L"copies" / name;
    std::filesystem::create_directories(folder);
    const std::filesystem::path copy = folder / name;
    // MinGW's libstdc++ refuses copy_options::overwrite_existing when the file exists, so the old copy goes first.
    std::filesystem::remove(copy);
    std::filesystem::copy_file(target_program(), copy);
    return copies[name] = copy;
}

TempFolder::TempFolder() {
    static int serial = 0;
    // The process id keeps test programs running side by side apart, and the serial separates
    // folders within one: process 812 gets names ending in 812-0, then 812-1.
    path_ = std::filesystem::temp_directory_path() /
            (L"ozmi-win-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(serial++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
    // The overload with an error code does not throw on a failed removal, as a destructor must
    // not.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

TargetProcess::TargetProcess(const std::vector<std::wstring>& args, const std::filesystem::path& program) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE child_input = nullptr, child_output = nullptr;
    if (!CreatePipe(&child_input, &input_, &inheritable, 0) || !CreatePipe(&output_, &child_output, &inheritable, 0))
        throw std::runtime_error("cannot create the target's pipes");
    // The child must not inherit this side's ends: holding a copy of the write end of its own
    // input, it would never see that input close.
    SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
    std::wstring command_line;
    // The program's path takes the place of argument 0, so the first of args arrives as argument
    // 1, where the target looks for its mode.
    quote_into(command_line, program.wstring());
    for (const auto& arg : args)
        quote_into(command_line, arg);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_input;
    startup.hStdOutput = child_output;
    // Errors share the output pipe, so read_line() returns lines of both streams.
    startup.hStdError = child_output;
    const BOOL created = CreateProcessW(program.wstring().c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process_);
    // Once the child has its own copies these must go, or the output pipe would keep a writer here
    // and read_line() would never meet its end.
    CloseHandle(child_input);
    CloseHandle(child_output);
    if (!created)
        throw std::runtime_error("cannot start the target program");
    CloseHandle(process_.hThread);
}

TargetProcess::~TargetProcess() {
    finish();
    CloseHandle(output_);
    CloseHandle(process_.hProcess);
}

std::string TargetProcess::read_line() {
    for (;;) {
        // One read may bring several lines or part of one. With "ready\nab" buffered, this returns
        // "ready" and keeps "ab" for the next call.
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        char buffer[1024];
        DWORD got = 0;
        // A failed or empty read means the output has ended. An unfinished last line is handed out
        // once, and later calls return an empty string.
        if (!ReadFile(output_, buffer, sizeof buffer, &got, nullptr) || got == 0) {
            std::string rest;
            rest.swap(pending_);
            return rest;
        }
        pending_.append(buffer, got);
    }
}

int TargetProcess::finish() {
    // Clearing the handle lets finish() run again, as it does in the destructor after a test has
    // called it, without closing the pipe twice.
    if (input_) {
        CloseHandle(input_);
        input_ = nullptr;
    }
    // A target still running after 20 seconds is killed and reports 99; the second wait makes sure
    // it has ended before its status is read.
    if (WaitForSingleObject(process_.hProcess, 20000) != WAIT_OBJECT_0) {
        TerminateProcess(process_.hProcess, 99);
        WaitForSingleObject(process_.hProcess, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(process_.hProcess, &code);
    return static_cast<int>(code);
}

} // namespace ozmi::test
