// Synthesized input on X11 through XTest, which the server treats like the real keyboard and mouse: clients
// such as xterm ignore events sent with XSendEvent.

#include "platform/failsafe.h"
#include "platform/input_synthesizer.h"
#include "platform/utf8.h"
#include "shell/logger.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <algorithm>
#include <atomic>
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

// A key and the modifiers (Shift, the third-level shift) pressed with it.
struct KeyStroke {
    KeyCode code = 0;
    unsigned modifiers = 0;
};

// The keyboard as clients will read the next key event: the active layout group and the locked modifiers
// (Caps Lock, Num Lock).
struct KeyboardState {
    int group = 0;
    unsigned locked = 0;
};

// With Lock on and not used up by the key's type, clients capitalise the keysym the key gives.
bool changes_under_lock(KeySym sym) {
    KeySym lower = 0, upper = 0;
    XConvertCase(sym, &lower, &upper);
    return upper != sym;
}

// The window that key events go to: the focus window, or, while the focus follows the pointer, the top-level
// window under the pointer.
std::uint64_t keyboard_focus(Display* display) {
    Window focus = None;
    int revert_to = 0;
    XGetInputFocus(display, &focus, &revert_to);
    if (focus != static_cast<Window>(PointerRoot))
        return focus;
    Window root = None, child = None;
    int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &window_x, &window_y, &mask);
    return child;
}

struct XkbDeleter {
    void operator()(XkbDescPtr keyboard) const { XkbFreeKeyboard(keyboard, 0, True); }
};

class X11InputSynthesizer : public InputSynthesizer {
public:
    ~X11InputSynthesizer() override {
        std::lock_guard lock(mutex_);
        if (!display_)
            return;
        // A lost server has nothing left to give back; Xlib only frees the connection then.
        if (!lost_)
            release_bindings(Clock::time_point::max());
        XCloseDisplay(display_);
    }

    void press_key(std::string_view key) override {
        std::lock_guard lock(mutex_);
        connect();
        const KeySym sym = keysym_of(key);
        prepare_mapping();
        type_keysyms({sym});
    }

    void key_combination(const std::vector<std::string>& keys) override {
        std::lock_guard lock(mutex_);
        connect();
        prepare_mapping();
        // A shortcut names the key, not the character: Ctrl+C is the C key of the first layout with Ctrl, whatever
        // the locks and the active layout.
        std::vector<KeyStroke> strokes;
        for (const auto& key : keys)
            strokes.push_back(stroke_for(keysym_of(key), KeyboardState{}));
        check_failsafe();
        for (const auto& stroke : strokes)
            XTestFakeKeyEvent(display_, stroke.code, True, CurrentTime);
        for (auto it = strokes.rbegin(); it != strokes.rend(); ++it)
            XTestFakeKeyEvent(display_, it->code, False, CurrentTime);
        sync();
    }

    void type_text(std::string_view text) override {
        std::lock_guard lock(mutex_);
        connect();
        std::vector<KeySym> syms;
        for (const char32_t code_point : decode_utf8(typeable_text(text)))
            syms.push_back(keysym_for(code_point));
        prepare_mapping();
        type_keysyms(syms);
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
        sync();
    }

    std::vector<std::string> held_modifiers() override {
        std::lock_guard lock(mutex_);
        connect();
        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success)
            throw InputError("cannot read the keyboard state");
        check_connection();
        // Base modifiers come from keys that are down; a lock (Caps Lock) is no key being held.
        const unsigned held = state.base_mods & ~LockMask;
        const std::pair<unsigned, const char*> names[] = {{ShiftMask, "Shift"},
                                                          {ControlMask, "Ctrl"},
                                                          {alt_mask_, "Alt"},
                                                          {super_mask_, "Super"},
                                                          {level3_mask_, "AltGr"}};
        std::vector<std::string> result;
        unsigned named = 0;
        for (const auto& [mask, name] : names) {
            if (mask & held & ~named)
                result.emplace_back(name);
            named |= mask;
        }
        if (held & ~named)
            result.emplace_back("a modifier key");
        return result;
    }

    std::optional<std::uint64_t> focused_window() override {
        std::lock_guard lock(mutex_);
        connect();
        const std::uint64_t window = keyboard_focus(display_);
        check_connection();
        return window;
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
        // Xlib's own handlers would end the process from this thread, the speech event thread, in the middle of
        // whatever the others do. Once both handlers return, Xlib turns every later call on this connection into
        // a no-op and the action fails; the program itself ends on the GUI thread, where the toolkit meets the
        // loss on its own connection. The report is process-wide and installed again here because the toolkit
        // installs its own when it connects.
        XSetIOErrorHandler(report_lost_connection);
        XSetIOErrorExitHandler(display_, keep_running_after_loss, this);
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(display_, &event_base, &error_base, &major, &minor)) {
            XCloseDisplay(display_);
            display_ = nullptr;
            throw InputError("the X server does not offer the XTEST extension");
        }
        int xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion, opcode = 0;
        if (!XkbQueryExtension(display_, &opcode, &event_base, &error_base, &xkb_major, &xkb_minor)) {
            XCloseDisplay(display_);
            display_ = nullptr;
            throw InputError("the X server does not offer the XKEYBOARD extension");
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
        keyboard_.reset(XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd));
        check_connection();
        if (!keyboard_ || !keyboard_->map)
            throw InputError("cannot read the keyboard mapping");
        // Read from the fresh map rather than Xlib's copy, which only events would bring up to date, and this
        // connection reads none: a new layout may move the modifier keys.
        shift_code_ = modifier_key(XK_Shift_L).value_or(0);
        const auto level3 = modifier_key(XK_ISO_Level3_Shift);
        level3_code_ = level3.value_or(0);
        level3_mask_ = level3 ? keyboard_->map->modmap[*level3] : 0;
        pressable_ = {0, ShiftMask};
        if (level3_mask_)
            pressable_.insert(pressable_.end(), {level3_mask_, ShiftMask | level3_mask_});
        const auto mask_of = [&](KeySym sym) {
            const auto code = modifier_key(sym);
            return code ? static_cast<unsigned>(keyboard_->map->modmap[*code]) : 0u;
        };
        alt_mask_ = mask_of(XK_Alt_L) | mask_of(XK_Meta_L);
        super_mask_ = mask_of(XK_Super_L);
    }

    // The key that gives {sym} unmodified in the first group.
    std::optional<KeyCode> modifier_key(KeySym sym) const {
        for (int code = min_code_; code <= max_code_; ++code) {
            if (translate(static_cast<KeyCode>(code), 0, 0).first == sym)
                return static_cast<KeyCode>(code);
        }
        return std::nullopt;
    }

    static int report_lost_connection(Display*) {
        static std::atomic<bool> reported{false};
        if (!reported.exchange(true))
            get_logger().log("Lost the connection to the X server; Ozmi ends.", "ERROR");
        return 0;
    }

    static void keep_running_after_loss(Display*, void* self) { static_cast<X11InputSynthesizer*>(self)->lost_ = true; }

    void check_connection() const {
        if (lost_)
            throw InputError("the connection to the X server is lost");
    }

    void sync() {
        XSync(display_, False);
        check_connection();
    }

    KeyboardState read_state() {
        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success)
            throw InputError("cannot read the keyboard state");
        check_connection();
        return {state.group, state.locked_mods};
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

    // What clients read from key {code} with the modifiers {mods} in layout group {group}: the keysym and whether
    // the key's type used up Lock, as the keyboard extension defines them.
    std::pair<KeySym, bool> translate(KeyCode code, unsigned mods, int group) const {
        XkbDescPtr keyboard = keyboard_.get();
        const int groups = XkbKeyNumGroups(keyboard, code);
        if (groups == 0)
            return {NoSymbol, false};
        if (group >= groups) {
            const unsigned char info = XkbKeyGroupInfo(keyboard, code);
            if (XkbOutOfRangeGroupAction(info) == XkbClampIntoRange)
                group = groups - 1;
            else if (XkbOutOfRangeGroupAction(info) == XkbRedirectIntoRange)
                group = XkbOutOfRangeGroupNumber(info) < groups ? XkbOutOfRangeGroupNumber(info) : 0;
            else
                group %= groups;
        }
        const XkbKeyTypePtr type = XkbKeyKeyType(keyboard, code, group);
        int level = 0;
        unsigned preserved = 0;
        for (int i = 0; i < type->map_count; ++i) {
            const XkbKTMapEntryRec& entry = type->map[i];
            if (entry.active && (mods & type->mods.mask) == entry.mods.mask) {
                level = entry.level;
                preserved = type->preserve ? type->preserve[i].mask : 0;
                break;
            }
        }
        const bool lock_used = (type->mods.mask & ~preserved & LockMask) != 0;
        return {XkbKeySymEntry(keyboard, code, level, group), lock_used};
    }

    // A key of the layout that gives {sym} under {state}, alone or with Shift, the third-level shift or both.
    // Keys this synthesizer bound itself do not count. A key whose keysym the clients would capitalise for Caps
    // Lock counts only when that leaves it unchanged.
    std::optional<KeyStroke> layout_stroke(KeySym sym, const KeyboardState& state) const {
        for (const unsigned pressed : pressable_) {
            const unsigned mods = state.locked | pressed;
            for (int code = min_code_; code <= max_code_; ++code) {
                if (is_bound_code(static_cast<KeyCode>(code)))
                    continue;
                const auto [given, lock_used] = translate(static_cast<KeyCode>(code), mods, state.group);
                if (given != sym)
                    continue;
                if ((mods & LockMask) && !lock_used && changes_under_lock(sym))
                    continue;
                return KeyStroke{static_cast<KeyCode>(code), pressed};
            }
        }
        return std::nullopt;
    }

    bool is_bound_code(KeyCode code) const {
        return std::any_of(bindings_.begin(), bindings_.end(),
                           [&](const auto& entry) { return entry.second.code == code; });
    }

    KeyStroke stroke_for(KeySym sym, const KeyboardState& state) {
        if (const auto it = bindings_.find(sym); it != bindings_.end())
            return {it->second.code, 0};
        if (const auto stroke = layout_stroke(sym, state))
            return *stroke;
        bind({sym});
        return {bindings_.at(sym).code, 0};
    }

    // Lifts Caps Lock while it lives and locks it again after.
    class LockLifted {
    public:
        explicit LockLifted(Display* display) : display_(display) {
            XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, 0);
        }
        ~LockLifted() {
            XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, LockMask);
            XSync(display_, False);
        }
        LockLifted(const LockLifted&) = delete;
        LockLifted& operator=(const LockLifted&) = delete;

    private:
        Display* display_;
    };

    // Types {syms} as the clients will read them under the keyboard's present locks and layout group. Characters
    // without a key on the layout go through spare keycodes, in batches.
    void type_keysyms(const std::vector<KeySym>& syms) {
        KeyboardState state = read_state();
        // The map and the state stay as read for the whole text, so each character's key is looked for once.
        std::map<KeySym, std::optional<KeyStroke>> found;
        const auto on_layout = [&](KeySym sym) -> const std::optional<KeyStroke>& {
            const auto it = found.find(sym);
            return it != found.end() ? it->second : found.emplace(sym, layout_stroke(sym, state)).first->second;
        };
        // A spare key gives the same keysym in every group and at every level, but clients still capitalise it
        // under Caps Lock; only lifting the lock keeps such a character as it is. That is the one case in which
        // the user's keyboard state changes, for the length of this text.
        std::optional<LockLifted> lifted;
        if ((state.locked & LockMask) && std::any_of(syms.begin(), syms.end(), [&](KeySym sym) {
                return changes_under_lock(sym) && (bindings_.count(sym) || !on_layout(sym));
            })) {
            lifted.emplace(display_);
            state.locked &= ~LockMask;
            found.clear();
        }

        std::size_t begin = 0;
        while (begin < syms.size()) {
            // The longest run whose characters without a key on the layout all fit into the spare keycodes.
            std::set<KeySym> off_layout;
            std::size_t end = begin;
            for (; end < syms.size(); ++end) {
                if (off_layout.count(syms[end]) || on_layout(syms[end]))
                    continue;
                if (off_layout.size() == spare_codes_.size())
                    break;
                off_layout.insert(syms[end]);
            }
            if (end == begin)
                throw InputError("the keyboard has no spare key to type a character that its layout lacks");
            bind(off_layout);
            for (std::size_t i = begin; i < end; ++i) {
                const auto& layout = on_layout(syms[i]);
                const KeyStroke stroke = layout && !bindings_.count(syms[i]) ? *layout : stroke_for(syms[i], state);
                check_failsafe();
                tap(stroke);
                if (const auto it = bindings_.find(syms[i]); it != bindings_.end())
                    it->second.last_used = Clock::now();
            }
            sync();
            begin = end;
        }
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
        const bool shift = stroke.modifiers & ShiftMask;
        const bool level3 = level3_mask_ && (stroke.modifiers & level3_mask_);
        if (shift)
            XTestFakeKeyEvent(display_, shift_code_, True, CurrentTime);
        if (level3)
            XTestFakeKeyEvent(display_, level3_code_, True, CurrentTime);
        XTestFakeKeyEvent(display_, stroke.code, True, CurrentTime);
        XTestFakeKeyEvent(display_, stroke.code, False, CurrentTime);
        if (level3)
            XTestFakeKeyEvent(display_, level3_code_, False, CurrentTime);
        if (shift)
            XTestFakeKeyEvent(display_, shift_code_, False, CurrentTime);
    }

    std::mutex mutex_;
    Display* display_ = nullptr;
    int min_code_ = 0;
    int max_code_ = 0;
    int width_ = 0;
    std::vector<KeySym> mapping_;
    std::unique_ptr<XkbDescRec, XkbDeleter> keyboard_;
    KeyCode shift_code_ = 0;
    KeyCode level3_code_ = 0;
    unsigned level3_mask_ = 0;
    // The modifier sets a stroke may press, fewest first.
    std::vector<unsigned> pressable_;
    unsigned alt_mask_ = 0;
    unsigned super_mask_ = 0;
    std::atomic<bool> lost_{false};
    std::vector<KeyCode> spare_codes_;
    std::map<KeySym, Binding> bindings_;
};

} // namespace

std::unique_ptr<InputSynthesizer> make_platform_input_synthesizer() {
    return std::make_unique<X11InputSynthesizer>();
}

} // namespace ozmi
