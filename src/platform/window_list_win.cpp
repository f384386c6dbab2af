// The window list on Windows: every visible top-level window and the process that owns it. The three
// window functions are looked up in user32 at run time, so that a system without them (a server core, a service
// session without a desktop) gets no source and the application list's process method instead of a program that cannot
// load.
#include "platform/window_list.h"

#include <windows.h>

namespace ozmi {

namespace {

using EnumWindowsFunction = BOOL(WINAPI*)(WNDENUMPROC, LPARAM);
using IsWindowVisibleFunction = BOOL(WINAPI*)(HWND);
using GetWindowThreadProcessIdFunction = DWORD(WINAPI*)(HWND, LPDWORD);

template <typename Function> Function find_function(HMODULE module, const char* name) {
    // GetProcAddress hands out every function under one type; the cast through a plain function pointer type
    // tells the compiler that the mismatch is meant.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

class Win32WindowSource : public WindowsWindowSource {
public:
    Win32WindowSource(EnumWindowsFunction enum_windows, IsWindowVisibleFunction is_visible,
                      GetWindowThreadProcessIdFunction owner)
        : enum_windows_(enum_windows), is_visible_(is_visible), owner_(owner) {}

    std::vector<int> visible_window_pids() override {
        Walk walk{this, {}};
        enum_windows_(&Win32WindowSource::visit, reinterpret_cast<LPARAM>(&walk));
        return std::move(walk.pids);
    }

private:
    struct Walk {
        Win32WindowSource* source;
        std::vector<int> pids;
    };

    // Never stops the enumeration early: every window counts.
    static BOOL CALLBACK visit(HWND window, LPARAM context) {
        auto& walk = *reinterpret_cast<Walk*>(context);
        if (!walk.source->is_visible_(window))
            return TRUE;
        DWORD pid = 0;
        // A window that closed in the meantime has no owner any more.
        if (walk.source->owner_(window, &pid) != 0 && pid != 0)
            walk.pids.push_back(static_cast<int>(pid));
        return TRUE;
    }

    EnumWindowsFunction enum_windows_;
    IsWindowVisibleFunction is_visible_;
    GetWindowThreadProcessIdFunction owner_;
};

} // namespace

std::shared_ptr<WindowsWindowSource> make_win32_window_source() {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    if (!user32)
        user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!user32)
        return nullptr;
    const auto enum_windows = find_function<EnumWindowsFunction>(user32, "EnumWindows");
    const auto is_visible = find_function<IsWindowVisibleFunction>(user32, "IsWindowVisible");
    const auto owner = find_function<GetWindowThreadProcessIdFunction>(user32, "GetWindowThreadProcessId");
    if (!enum_windows || !is_visible || !owner)
        return nullptr;
    return std::make_shared<Win32WindowSource>(enum_windows, is_visible, owner);
}

} // namespace ozmi
