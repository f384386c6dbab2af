// Synthesized input on Windows through SendInput, which the system queues like the real keyboard and mouse. Text
// goes as KEYEVENTF_UNICODE packets of UTF-16 code units, which reach the focused window as WM_CHAR whatever the
// keyboard layout; named keys and the keys of a combination go as virtual keys, because shortcuts such as Ctrl+C
// are matched on virtual keys and a Unicode packet carries none.
#include "platform/failsafe.h"
#include "platform/input_synthesizer.h"
#include "base/text.h"
#include "base/win32_text.h"

#include <windows.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace ozmi {

namespace {

std::optional<WORD> named_virtual_key(std::string_view key) {
    static const std::map<std::string_view, WORD> names = {
        {"enter", VK_RETURN}, {"return", VK_RETURN}, {"space", VK_SPACE},   {"tab", VK_TAB},
        {"ctrl", VK_CONTROL}, {"shift", VK_SHIFT},   {"alt", VK_MENU},      {"escape", VK_ESCAPE},
        {"backspace", VK_BACK},
    };
    if (const auto it = names.find(key); it != names.end())
        return it->second;
    return std::nullopt;
}

INPUT key_input(WORD virtual_key, bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = virtual_key;
    // Some programs read the scan code rather than the virtual key.
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(virtual_key, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    return input;
}

INPUT unicode_input(wchar_t unit, bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wScan = static_cast<WORD>(unit);
    input.ki.dwFlags = KEYEVENTF_UNICODE | (down ? 0 : KEYEVENTF_KEYUP);
    return input;
}

// Press and release of one character. A character beyond the basic plane is a surrogate pair, sent as two code
// units that the receiving window joins again.
void append_character(std::vector<INPUT>& inputs, char32_t code_point) {
    if (code_point == U'\n' || code_point == U'\r') {
        inputs.push_back(key_input(VK_RETURN, true));
        inputs.push_back(key_input(VK_RETURN, false));
        return;
    }
    if (code_point == U'\t') {
        inputs.push_back(key_input(VK_TAB, true));
        inputs.push_back(key_input(VK_TAB, false));
        return;
    }
    const std::wstring units = win32::widen(encode_utf8(code_point));
    for (const wchar_t unit : units) {
        inputs.push_back(unicode_input(unit, true));
        inputs.push_back(unicode_input(unit, false));
    }
}

// The virtual key of the key that types {key} on the current layout, for use in a combination: Ctrl+C needs the
// C key itself, whatever Shift state would type a "c".
WORD combination_key(std::string_view key) {
    if (const auto named = named_virtual_key(key))
        return *named;
    const auto code_points = decode_utf8(key);
    if (code_points.size() == 1 && code_points.front() < 0x10000) {
        const SHORT scanned = VkKeyScanW(static_cast<wchar_t>(code_points.front()));
        if (scanned != -1)
            return static_cast<WORD>(LOBYTE(scanned));
    }
    throw InputError("unknown key: " + std::string(key));
}

class Win32InputSynthesizer : public InputSynthesizer {
public:
    void press_key(std::string_view key) override {
        std::vector<INPUT> inputs;
        if (const auto named = named_virtual_key(key)) {
            inputs = {key_input(*named, true), key_input(*named, false)};
        } else {
            const auto code_points = decode_utf8(key);
            if (code_points.size() != 1)
                throw InputError("unknown key: " + std::string(key));
            append_character(inputs, code_points.front());
        }
        std::lock_guard lock(mutex_);
        check_failsafe();
        send(inputs);
    }

    void key_combination(const std::vector<std::string>& keys) override {
        std::vector<WORD> virtual_keys;
        for (const auto& key : keys)
            virtual_keys.push_back(combination_key(key));
        std::vector<INPUT> inputs;
        for (const WORD key : virtual_keys)
            inputs.push_back(key_input(key, true));
        for (auto it = virtual_keys.rbegin(); it != virtual_keys.rend(); ++it)
            inputs.push_back(key_input(*it, false));
        std::lock_guard lock(mutex_);
        check_failsafe();
        // One call: the system inserts the whole combination without a real keystroke in between.
        send(inputs);
    }

    void type_typeable_text(std::u32string_view code_points) override {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < code_points.size(); ++i) {
            // A Windows line end is one Enter, not two.
            if (code_points[i] == U'\n' && i > 0 && code_points[i - 1] == U'\r')
                continue;
            std::vector<INPUT> inputs;
            append_character(inputs, code_points[i]);
            check_failsafe();
            send(inputs);
        }
    }

    void scroll_wheel(int amount) override {
        if (amount == 0)
            return;
        INPUT input{};
        input.type = INPUT_MOUSE;
        input.mi.dwFlags = MOUSEEVENTF_WHEEL;
        // Windows counts the wheel in the same units (WHEEL_DELTA, 120 a notch), so the amount goes unchanged:
        // 600 turns it five notches.
        input.mi.mouseData = static_cast<DWORD>(amount);
        std::lock_guard lock(mutex_);
        check_failsafe();
        send({input});
    }

    std::vector<std::string> held_modifiers() override {
        static const std::pair<int, const char*> keys[] = {
            {VK_SHIFT, "Shift"}, {VK_CONTROL, "Ctrl"}, {VK_MENU, "Alt"}, {VK_LWIN, "Super"}, {VK_RWIN, "Super"}};
        std::vector<std::string> held;
        for (const auto& [key, name] : keys) {
            if ((GetAsyncKeyState(key) & 0x8000) && std::find(held.begin(), held.end(), name) == held.end())
                held.emplace_back(name);
        }
        return held;
    }

    // The foreground window is the one that receives the keyboard; none (0) while activation moves between two.
    std::optional<std::uint64_t> focused_window() override {
        return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(GetForegroundWindow()));
    }

private:
    // The fail-safe corners are those of the whole desktop, which spans every monitor; the primary monitor's
    // top-left corner, (0, 0), is one whatever the monitors' arrangement.
    static void check_failsafe() {
        POINT cursor{};
        // No cursor position can be had on the secure desktop (the lock screen, say); nothing can be typed there.
        if (!GetCursorPos(&cursor))
            return;
        if (cursor.x == 0 && cursor.y == 0)
            check_input_failsafe(0, 0, 1, 1);
        check_input_failsafe(cursor.x - GetSystemMetrics(SM_XVIRTUALSCREEN),
                             cursor.y - GetSystemMetrics(SM_YVIRTUALSCREEN), GetSystemMetrics(SM_CXVIRTUALSCREEN),
                             GetSystemMetrics(SM_CYVIRTUALSCREEN));
    }

    // Input that a program of higher integrity than ours would receive is dropped by the system without a
    // word; only a refusal of the whole call can be told.
    static void send(std::vector<INPUT> inputs) {
        if (inputs.empty())
            return;
        const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
        if (sent != inputs.size())
            throw InputError("the desktop refused synthesized input: " + win32::error_text(GetLastError()));
    }

    std::mutex mutex_;
};

} // namespace

// The Win32 back-end needs no grant of the desktop.
std::unique_ptr<InputSynthesizer> make_win32_input_synthesizer() {
    return std::make_unique<Win32InputSynthesizer>();
}

} // namespace ozmi
