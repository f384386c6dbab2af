// Global hotkeys on Windows: RegisterHotKey on a message-only window of the thread that makes them. WM_HOTKEY is
// posted to that thread's queue, so the event loop that runs there (Qt's on the GUI thread) dispatches it; no
// native event filter is needed. The registration swallows the keystroke; a second registration of the same
// combination, by this program or another, is refused with ERROR_HOTKEY_ALREADY_REGISTERED.
#include "platform/global_hotkeys.h"
#include "base/win32_text.h"

#include <windows.h>

#include <cctype>
#include <optional>
#include <vector>

namespace ozmi {

namespace {

constexpr wchar_t WINDOW_CLASS[] = L"OzmiGlobalHotkeys";
constexpr UINT_PTR RELEASE_TIMER = 1;
// How often a held combination's key is looked at until it is let go.
constexpr UINT RELEASE_POLL_MS = 15;

class UnavailableGlobalHotkeys final : public GlobalHotkeys {
public:
    explicit UnavailableGlobalHotkeys(std::string reason) : reason_(std::move(reason)) {}

    void add_hotkey(const KeyCombination& combination, std::function<void()>) override {
        throw HotkeyError(combination.text() + ": " + reason_);
    }
    void remove_all_hotkeys() override {}

private:
    std::string reason_;
};

class Win32GlobalHotkeys final : public GlobalHotkeys {
public:
    explicit Win32GlobalHotkeys(HWND window) : window_(window) {
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }

    ~Win32GlobalHotkeys() override {
        remove_all_hotkeys();
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }

    Win32GlobalHotkeys(const Win32GlobalHotkeys&) = delete;
    Win32GlobalHotkeys& operator=(const Win32GlobalHotkeys&) = delete;

    void add_hotkey(const KeyCombination& combination, std::function<void()> action) override {
        const auto key = static_cast<unsigned char>(combination.key);
        if (!std::isalnum(key))
            throw HotkeyError(combination.text() + ": only letters and digits can be hotkeys");
        // The virtual key of a letter or digit is its upper-case ASCII code, on every keyboard layout.
        const UINT virtual_key = static_cast<UINT>(std::toupper(key));
        UINT modifiers = MOD_NOREPEAT;
        if (combination.ctrl)
            modifiers |= MOD_CONTROL;
        if (combination.alt)
            modifiers |= MOD_ALT;
        if (combination.shift)
            modifiers |= MOD_SHIFT;
        const int id = next_id_++;
        if (!RegisterHotKey(window_, id, modifiers, virtual_key)) {
            const DWORD error = GetLastError();
            if (error == ERROR_HOTKEY_ALREADY_REGISTERED)
                throw HotkeyError(combination.text() + " is already taken by another program");
            throw HotkeyError(combination.text() + " could not be registered: " + win32::error_text(error));
        }
        hotkeys_.push_back({id, virtual_key, std::move(action)});
    }

    void remove_all_hotkeys() override {
        for (const Hotkey& hotkey : hotkeys_)
            UnregisterHotKey(window_, hotkey.id);
        hotkeys_.clear();
        release_pending();
    }

    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        auto* self = reinterpret_cast<Win32GlobalHotkeys*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self && message == WM_HOTKEY) {
            self->on_press(static_cast<int>(wparam));
            return 0;
        }
        if (self && message == WM_TIMER && wparam == RELEASE_TIMER) {
            self->on_poll();
            return 0;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

private:
    struct Hotkey {
        int id;
        UINT virtual_key;
        std::function<void()> action;
    };

    // The action runs when the combination is let go, as on the other desktops, so that the keys the user holds
    // cannot mix with keystrokes the action synthesizes. Presses that arrive while it is held are key repeats:
    // MOD_NOREPEAT asks the system to drop them, but not every system honours it.
    void on_press(int id) {
        if (pressed_ == id || !find(id))
            return;
        // Another combination pressed while one is held ends that one: its action runs now, after the new one
        // has taken its place.
        std::function<void()> ended;
        if (const Hotkey* held = pressed_ ? find(*pressed_) : nullptr)
            ended = held->action;
        pressed_ = id;
        SetTimer(window_, RELEASE_TIMER, RELEASE_POLL_MS, nullptr);
        // Nothing of this object is touched after the action: it may remove the hotkeys or destroy them.
        if (ended)
            ended();
    }

    void on_poll() {
        const Hotkey* hotkey = pressed_ ? find(*pressed_) : nullptr;
        if (!hotkey) {
            release_pending();
            return;
        }
        // Typists often let go of Ctrl and Alt before the letter, so the letter alone marks the release.
        if (GetAsyncKeyState(static_cast<int>(hotkey->virtual_key)) & 0x8000)
            return;
        std::function<void()> action = hotkey->action;
        release_pending();
        // Nothing of this object is touched after the action: it may remove the hotkeys or destroy them.
        if (action)
            action();
    }

    const Hotkey* find(int id) const {
        for (const Hotkey& hotkey : hotkeys_)
            if (hotkey.id == id)
                return &hotkey;
        return nullptr;
    }

    void release_pending() {
        if (pressed_)
            KillTimer(window_, RELEASE_TIMER);
        pressed_.reset();
    }

    HWND window_;
    // Identifiers are per window; an application may use 0 to 0xBFFF.
    int next_id_ = 1;
    std::vector<Hotkey> hotkeys_;
    std::optional<int> pressed_;
};

bool register_window_class() {
    static const bool registered = [] {
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = &Win32GlobalHotkeys::window_procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = WINDOW_CLASS;
        return RegisterClassExW(&window_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    return registered;
}

} // namespace

std::unique_ptr<GlobalHotkeys> make_win32_global_hotkeys() {
    if (!register_window_class())
        return std::make_unique<UnavailableGlobalHotkeys>("cannot register the hotkey window class: " +
                                                          win32::error_text(GetLastError()));
    // A message-only window: never shown, never enumerated, yet it has a queue for WM_HOTKEY.
    HWND window = CreateWindowExW(0, WINDOW_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    if (!window)
        return std::make_unique<UnavailableGlobalHotkeys>("cannot create the hotkey window: " +
                                                          win32::error_text(GetLastError()));
    return std::make_unique<Win32GlobalHotkeys>(window);
}

} // namespace ozmi
