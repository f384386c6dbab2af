// Synthesized input on X11 through XTest, which the server treats like the real keyboard and mouse: clients
// such as xterm ignore events sent with XSendEvent.

#include "platform/failsafe.h"
#include "platform/input_synthesizer.h"
#include "platform/utf8.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace ozmi {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// After a spare key is bound, the focused client is given this long to learn the new mapping before it is used.
constexpr auto MAPPING_SETTLE = 40ms;
// A binding is released only once it has not been used for this long. Clients look a key up when they handle
// its event, which a busy client does late; releasing the key at once would make it type nothing.
constexpr auto RELEASE_AFTER = 2s;
// The least time between the last use of a binding and its release or reuse for another character.
constexpr auto RELEASE_GRACE = 300ms;

// Xlib's default handler ends the process on any error; one about a window that has just gone away (the focused
// one, say) must cost no more than the keystroke.
int ignore_x_errors(Display*, XErrorEvent*) {
    return 0;
}

KeySym keysym_for(char32_t code_point) {
    if (code_point == U'\n' || code_point == U'\r')
        return XK_Return;
    if (code_point == U'\t')
        return XK_Tab;
    // Latin-1 keysyms equal their code points; every other character has a keysym of its own in the Unicode range.
    if ((code_point >= 0x20 && code_point <= 0x7E) || (code_point >= 0xA0 && code_point <= 0xFF))
        return code_point;
    return 0x01000000 | code_point;
}

std::optional<KeySym> named_keysym(std::string_view key) {
    static const std::map<std::string_view, KeySym> names = {
        {"enter", XK_Return}, {"return", XK_Return},  {"space", XK_space},
        {"tab", XK_Tab},      {"ctrl", XK_Control_L}, {"shift", XK_Shift_L},
        {"alt", XK_Alt_L},    {"escape", XK_Escape},  {"backspace", XK_BackSpace},
    };
    if (const auto it = names.find(key); it != names.end())
        return it->second;
    const auto code_points = decode_utf8(key);
    if (code_points.size() == 1)
        return keysym_for(code_points.front());
    return std::nullopt;
}

struct KeyStroke {
    KeyCode code = 0;
    bool shift = false;
};

class X11InputSynthesizer : public InputSynthesizer {
public:
    ~X11InputSynthesizer() override {
        std::lock_guard lock(mutex_);
        if (!display_)
            return;
        release_bindings(Clock::time_point::max());
        XCloseDisplay(display_);
    }

    void press_key(std::string_view key) override {
        std::lock_guard lock(mutex_);
        connect();
        prepare_mapping();
        const KeyStroke stroke = stroke_for(keysym_of(key));
        check_failsafe();
        tap(stroke);
        XSync(display_, False);
    }

    void key_combination(const std::vector<std::string>& keys) override {
        std::lock_guard lock(mutex_);
        connect();
        prepare_mapping();
        std::vector<KeyStroke> strokes;
        for (const auto& key : keys)
            strokes.push_back(stroke_for(keysym_of(key)));
        check_failsafe();
        for (const auto& stroke : strokes)
            XTestFakeKeyEvent(display_, stroke.code, True, CurrentTime);
        for (auto it = strokes.rbegin(); it != strokes.rend(); ++it)
            XTestFakeKeyEvent(display_, it->code, False, CurrentTime);
        XSync(display_, False);
    }

    void type_text(std::string_view text) override {
        std::lock_guard lock(mutex_);
        connect();
        std::vector<KeySym> syms;
        for (const char32_t code_point : decode_utf8(text))
            syms.push_back(keysym_for(code_point));
        prepare_mapping();

        std::size_t begin = 0;
        while (begin < syms.size()) {
            // The longest run whose characters without a key on the layout all fit into the spare keycodes.
            std::set<KeySym> off_layout;
            std::size_t end = begin;
            for (; end < syms.size(); ++end) {
                if (off_layout.count(syms[end]) || layout_stroke(syms[end]))
                    continue;
                if (off_layout.size() == spare_codes_.size())
                    break;
                off_layout.insert(syms[end]);
            }
            if (end == begin)
                throw InputError("the keyboard has no spare key to type a character that its layout lacks");
            bind(off_layout);
            for (std::size_t i = begin; i < end; ++i) {
                const KeyStroke stroke = stroke_for(syms[i]);
                check_failsafe();
                tap(stroke);
                if (const auto it = bindings_.find(syms[i]); it != bindings_.end())
                    it->second.last_used = Clock::now();
            }
            XSync(display_, False);
            begin = end;
        }
    }

    void scroll_wheel(int amount) override {
        std::lock_guard lock(mutex_);
        connect();
        const int clicks = wheel_clicks(amount);
        // X11 reports the wheel as buttons 4 (up) and 5 (down), one press and release a click.
        const unsigned button = clicks > 0 ? 4 : 5;
        for (int i = 0; i < std::abs(clicks); ++i) {
            check_failsafe();
            XTestFakeButtonEvent(display_, button, True, CurrentTime);
            XTestFakeButtonEvent(display_, button, False, CurrentTime);
            XFlush(display_);
        }
        XSync(display_, False);
    }

private:
    struct Binding {
        KeyCode code = 0;
        Clock::time_point last_used;
    };

    void connect() {
        if (display_)
            return;
        static std::once_flag handler_installed;
        std::call_once(handler_installed, [] { XSetErrorHandler(ignore_x_errors); });
        display_ = XOpenDisplay(nullptr);
        if (!display_)
            throw InputError("cannot connect to the X display");
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(display_, &event_base, &error_base, &major, &minor)) {
            XCloseDisplay(display_);
            display_ = nullptr;
            throw InputError("the X server does not offer the XTEST extension");
        }
        XDisplayKeycodes(display_, &min_code_, &max_code_);
        refresh_mapping();
        for (int code = min_code_; code <= max_code_; ++code) {
            const auto row = mapping_.begin() + (code - min_code_) * width_;
            if (std::all_of(row, row + width_, [](KeySym sym) { return sym == NoSymbol; }))
                spare_codes_.push_back(static_cast<KeyCode>(code));
        }
    }

    // Bindings idle for long are released first, so that the fresh copy of the mapping shows their keys free.
    void prepare_mapping() {
        release_bindings(Clock::now() - RELEASE_AFTER);
        refresh_mapping();
    }

    void refresh_mapping() {
        int width = 0;
        KeySym* syms =
            XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code_), max_code_ - min_code_ + 1, &width);
        if (!syms)
            throw InputError("cannot read the keyboard mapping");
        width_ = width;
        mapping_.assign(syms, syms + (max_code_ - min_code_ + 1) * width);
        XFree(syms);
    }

    void check_failsafe() {
        Window root = 0, child = 0;
        int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
        unsigned mask = 0;
        if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y, &window_x, &window_y,
                           &mask))
            return;
        for (int i = 0; i < ScreenCount(display_); ++i) {
            Screen* screen = ScreenOfDisplay(display_, i);
            if (RootWindowOfScreen(screen) == root) {
                check_input_failsafe(root_x, root_y, WidthOfScreen(screen), HeightOfScreen(screen));
                return;
            }
        }
    }

    KeySym keysym_of(std::string_view key) {
        const auto sym = named_keysym(key);
        if (!sym)
            throw InputError("unknown key: " + std::string(key));
        return *sym;
    }

    // A key of the layout's first group that gives {sym} without a modifier or with Shift alone. Keys this
    // synthesizer bound itself do not count.
    std::optional<KeyStroke> layout_stroke(KeySym sym) const {
        for (int code = min_code_; code <= max_code_; ++code) {
            if (is_bound_code(static_cast<KeyCode>(code)))
                continue;
            const auto row = mapping_.begin() + (code - min_code_) * width_;
            for (int level = 0; level < std::min(width_, 2); ++level) {
                if (row[level] == sym)
                    return KeyStroke{static_cast<KeyCode>(code), level == 1};
            }
        }
        return std::nullopt;
    }

    bool is_bound_code(KeyCode code) const {
        return std::any_of(bindings_.begin(), bindings_.end(),
                           [&](const auto& entry) { return entry.second.code == code; });
    }

    KeyStroke stroke_for(KeySym sym) {
        if (const auto it = bindings_.find(sym); it != bindings_.end())
            return {it->second.code, false};
        if (const auto stroke = layout_stroke(sym))
            return *stroke;
        bind({sym});
        return {bindings_.at(sym).code, false};
    }

    // Binds every keysym of {wanted} that is not bound yet to a spare keycode, in one batch, making way by
    // evicting the least recently used bindings outside {wanted}.
    void bind(const std::set<KeySym>& wanted) {
        std::vector<std::pair<KeyCode, KeySym>> fresh;
        for (const KeySym sym : wanted) {
            if (bindings_.count(sym))
                continue;
            std::optional<KeyCode> code = free_code();
            if (!code)
                code = evict_oldest(wanted);
            if (!code)
                throw InputError("no spare key is left to type a character that the keyboard layout lacks");
            bindings_[sym] = {*code, Clock::now()};
            fresh.emplace_back(*code, sym);
        }
        if (fresh.empty())
            return;
        std::sort(fresh.begin(), fresh.end());
        // Neighbouring keycodes go in one request, so that clients see one mapping change rather than many.
        for (std::size_t i = 0; i < fresh.size();) {
            std::size_t j = i + 1;
            while (j < fresh.size() && fresh[j].first == fresh[j - 1].first + 1)
                ++j;
            std::vector<KeySym> syms;
            for (std::size_t k = i; k < j; ++k) {
                // The same keysym with and without Shift, so that a held Shift does not change the character.
                syms.push_back(fresh[k].second);
                syms.push_back(fresh[k].second);
            }
            XChangeKeyboardMapping(display_, fresh[i].first, 2, syms.data(), static_cast<int>(j - i));
            i = j;
        }
        XSync(display_, False);
        std::this_thread::sleep_for(MAPPING_SETTLE);
    }

    std::optional<KeyCode> free_code() const {
        for (const KeyCode code : spare_codes_) {
            if (!is_bound_code(code))
                return code;
        }
        return std::nullopt;
    }

    std::optional<KeyCode> evict_oldest(const std::set<KeySym>& keep) {
        auto oldest = bindings_.end();
        for (auto it = bindings_.begin(); it != bindings_.end(); ++it) {
            if (!keep.count(it->first) &&
                (oldest == bindings_.end() || it->second.last_used < oldest->second.last_used))
                oldest = it;
        }
        if (oldest == bindings_.end())
            return std::nullopt;
        std::this_thread::sleep_until(oldest->second.last_used + RELEASE_GRACE);
        const KeyCode code = oldest->second.code;
        bindings_.erase(oldest);
        return code;
    }

    // Gives the keycodes of bindings last used before {used_before} back to the layout.
    void release_bindings(Clock::time_point used_before) {
        bool released = false;
        for (auto it = bindings_.begin(); it != bindings_.end();) {
            if (it->second.last_used >= used_before) {
                ++it;
                continue;
            }
            std::this_thread::sleep_until(it->second.last_used + RELEASE_GRACE);
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(display_, it->second.code, 1, &none, 1);
            it = bindings_.erase(it);
            released = true;
        }
        if (released)
            XSync(display_, False);
    }

    void tap(const KeyStroke& stroke) {
        const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
        if (stroke.shift)
            XTestFakeKeyEvent(display_, shift, True, CurrentTime);
        XTestFakeKeyEvent(display_, stroke.code, True, CurrentTime);
        XTestFakeKeyEvent(display_, stroke.code, False, CurrentTime);
        if (stroke.shift)
            XTestFakeKeyEvent(display_, shift, False, CurrentTime);
    }

    std::mutex mutex_;
    Display* display_ = nullptr;
    int min_code_ = 0;
    int max_code_ = 0;
    int width_ = 0;
    std::vector<KeySym> mapping_;
    std::vector<KeyCode> spare_codes_;
    std::map<KeySym, Binding> bindings_;
};

} // namespace

std::unique_ptr<InputSynthesizer> make_platform_input_synthesizer() {
    return std::make_unique<X11InputSynthesizer>();
}

} // namespace ozmi
