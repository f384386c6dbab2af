// The other process of the Windows tests. What it does is chosen by its first argument, or by its own file name
// when it is a copy named powershell.exe. Long-running modes print "ready ..." once set up and run until their
// standard input closes.
#include "platform/global_hotkeys.h"
#include "platform/loopback_guard.h"
#include "base/win32_text.h"

#include <windows.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using ozmi::win32::narrow;
using ozmi::win32::widen;

// Window messages the tests send to the EDIT control of the "edit" mode.
constexpr UINT QUERY_WHEEL_TOTAL = WM_APP;
constexpr UINT QUERY_WHEEL_COUNT = WM_APP + 1;

void write_out(std::string_view text, DWORD which = STD_OUTPUT_HANDLE) {
    DWORD written = 0;
    WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string read_all_input() {
    std::string data;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0)
        data.append(buffer, got);
    return data;
}

// Ends the message loop of {thread} when standard input closes: the test's way of saying "done".
void quit_when_input_closes(DWORD thread) {
    std::thread([thread] {
        read_all_input();
        PostThreadMessageW(thread, WM_QUIT, 0, 0);
    }).detach();
}

int run_message_loop() {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

LRESULT CALLBACK plain_window(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    return DefWindowProcW(window, message, wparam, lparam);
}

HWND make_window(const std::wstring& title, WNDPROC procedure, int x, int y, int width, int height) {
    static int serial = 0;
    const std::wstring class_name = L"OzmiTestTarget" + std::to_wstring(serial++);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    window_class.lpszClassName = class_name.c_str();
    RegisterClassExW(&window_class);
    HWND window = CreateWindowExW(0, class_name.c_str(), title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, x, y,
                                  width, height, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
    return window;
}

int show_windows(int count, const std::wstring& title) {
    for (int i = 0; i < count; ++i)
        make_window(title + L" " + std::to_wstring(i + 1), plain_window, 40 + 30 * i, 40 + 30 * i, 200, 120);
    quit_when_input_closes(GetCurrentThreadId());
    write_out("ready\n");
    return run_message_loop();
}

long long wheel_total = 0;
long long wheel_count = 0;
WNDPROC edit_procedure = nullptr;

LRESULT CALLBACK recording_edit(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_MOUSEWHEEL) {
        wheel_total += GET_WHEEL_DELTA_WPARAM(wparam);
        ++wheel_count;
    }
    if (message == QUERY_WHEEL_TOTAL)
        return static_cast<LRESULT>(wheel_total);
    if (message == QUERY_WHEEL_COUNT)
        return static_cast<LRESULT>(wheel_count);
    return CallWindowProcW(edit_procedure, window, message, wparam, lparam);
}

LRESULT CALLBACK edit_frame(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // A wheel turn the EDIT control passes up still counts.
    if (message == WM_MOUSEWHEEL) {
        wheel_total += GET_WHEEL_DELTA_WPARAM(wparam);
        ++wheel_count;
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// A frame at (200, 150), 400 by 300, filled by a multi-line EDIT control that has the keyboard focus.
int show_edit(const std::wstring& title) {
    HWND frame = make_window(title, edit_frame, 200, 150, 400, 300);
    RECT client{};
    GetClientRect(frame, &client);
    HWND edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_WANTRETURN | WS_VSCROLL,
                                0, 0, client.right, client.bottom, frame, nullptr, GetModuleHandleW(nullptr), nullptr);
    edit_procedure =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(recording_edit)));
    SetForegroundWindow(frame);
    SetFocus(edit);
    quit_when_input_closes(GetCurrentThreadId());
    write_out("ready " + std::to_string(reinterpret_cast<std::uintptr_t>(frame)) + " " +
              std::to_string(reinterpret_cast<std::uintptr_t>(edit)) + "\n");
    return run_message_loop();
}

int hold_hotkey(char key) {
    auto hotkeys = ozmi::make_win32_global_hotkeys();
    try {
        hotkeys->add_hotkey({true, true, false, key}, [] {});
    } catch (const ozmi::HotkeyError& error) {
        write_out(std::string("failed ") + error.what() + "\n");
        return 1;
    }
    quit_when_input_closes(GetCurrentThreadId());
    write_out("ready\n");
    return run_message_loop();
}

int hold_port(int port) {
    std::string error;
    auto guard = ozmi::LoopbackGuard::bind(static_cast<std::uint16_t>(port), &error);
    if (!guard) {
        write_out("failed " + error + "\n");
        return 1;
    }
    write_out("ready\n");
    read_all_input();
    return 0;
}

// Starts a copy of itself that inherits the standard streams and outlives this process; prints its id, so that
// the test can end it.
int leave_grandchild(const std::wstring& self) {
    std::wstring command_line = L"\"" + self + L"\" linger";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
        SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    if (!CreateProcessW(self.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process))
        return 2;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    write_out("parent done " + std::to_string(process.dwProcessId) + "\n");
    return 0;
}

// PowerShell's clipboard commands as this program runs them, against a file named by OZMI_FAKE_CLIPBOARD. The
// command line is kept beside it, so that a test can see what reached it there.
int fake_powershell(const std::vector<std::wstring>& args) {
    const std::wstring store(_wgetenv(L"OZMI_FAKE_CLIPBOARD") ? _wgetenv(L"OZMI_FAKE_CLIPBOARD") : L"");
    if (store.empty())
        return 3;
    std::string command_line;
    for (std::size_t i = 1; i < args.size(); ++i)
        command_line += narrow(args[i]) + '\n';
    const auto write_file = [](const std::wstring& path, const std::string& data) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
        CloseHandle(file);
    };
    write_file(store + L".args", command_line);
    const std::wstring script = args.size() > 3 ? args[3] : L"";
    if (script.find(L"Set-Clipboard") != std::wstring::npos) {
        write_file(store, read_all_input());
        return 0;
    }
    if (script.find(L"Get-Clipboard") != std::wstring::npos) {
        HANDLE file = CreateFileW(store.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return 1;
        std::string data;
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
            data.append(buffer, got);
        CloseHandle(file);
        // Get-Clipboard's value left to PowerShell's own output gains a line end; written by the script itself, it
        // arrives as it is.
        write_out(script.find(L"[Console]::Out.Write(") != std::wstring::npos ? data : data + "\r\n");
        return 0;
    }
    return 1;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::wstring> args(argv, argv + argc);
    std::wstring self(MAX_PATH * 4, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    const std::wstring own_name = self.substr(self.find_last_of(L"\\/") + 1);
    if (CompareStringOrdinal(own_name.c_str(), -1, L"powershell.exe", -1, TRUE) == CSTR_EQUAL)
        return fake_powershell(args);
    const std::wstring mode = args.size() > 1 ? args[1] : L"";
    const auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::wstring(); };
    if (mode == L"windows")
        return show_windows(std::stoi(arg(2)), arg(3));
    if (mode == L"edit")
        return show_edit(arg(2));
    if (mode == L"hotkey")
        return hold_hotkey(static_cast<char>(arg(2).empty() ? 'x' : arg(2)[0]));
    if (mode == L"port")
        return hold_port(std::stoi(arg(2)));
    if (mode == L"args") {
        // Each argument as it arrived, ended by a NUL, so that any character can be told apart.
        for (std::size_t i = 2; i < args.size(); ++i)
            write_out(narrow(args[i]) + '\0');
        return 0;
    }
    if (mode == L"cat") {
        write_out(read_all_input());
        return 0;
    }
    if (mode == L"exit") {
        write_out("leaving\n");
        write_out("to stderr\n", STD_ERROR_HANDLE);
        return std::stoi(arg(2));
    }
    if (mode == L"sleep") {
        Sleep(INFINITE);
        return 0;
    }
    if (mode == L"grandchild")
        return leave_grandchild(self);
    if (mode == L"linger") {
        Sleep(30000);
        return 0;
    }
    write_out("unknown mode\n", STD_ERROR_HANDLE);
    return 64;
}
