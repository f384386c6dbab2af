// Synthesized input on X11 through XTest, which the server treats like the real keyboard and mouse: clients
// such as xterm ignore events sent with XSendEvent.

#include "platform/failsafe.h"
#include "platform/input_synthesizer_x11.h"
#include "base/text.h"
#include "base/logger.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

namespace ozmi {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every change of the keyboard mapping reaches every client, and window managers answer each one by grabbing
// all their keys again, which holds the whole desktop up for a while. So characters the layout lacks are bound
// for a whole text in one change, the bindings are kept for later texts, and the keys go back only when they are
// needed for other characters, after a long idle, or at the end.

// How long after a change the first key that uses it waits. xterm, a Qt field and a browser's text area with
// every core busy read every key typed at once after the change correctly (measured with no wait at all: the
// browser 15 utterances of 2 to 4 scripts in a row, each right after its own change), and so did a GTK field
// with this wait: they handle the change's event before the keys that follow it. The wait is a margin.
constexpr auto MAPPING_SETTLE = 5ms;
// A binding is given to another character only once it has not been used for this long since its keys went to
// the server. Clients look a key up when they handle its event, a busy client late, with the mapping of that
// moment, and Xlib reads the new mapping as soon as the change's event is in its queue, before the keys ahead of
// it: an xterm read the last key sent before a change as its new character every time (measured). The grace
// is a margin for busy clients; the desktop tests pass with it under full load.
constexpr auto REUSE_GRACE = 1s;
// Bindings unused for this long are given back to the desktop.
constexpr auto IDLE_RELEASE = 5min;
// The least time between two keystrokes. The server queues synthesized keys and no client drops them: xterm, a
// Qt field and a GTK field with every core busy received every key of long texts sent as fast as this
// connection writes them, a word's keys in one piece with no round trip between them (the desktop tests and
// bench/measure_e2e.sh, measured). Raise it here if a target turns out to lose keys.
constexpr auto KEY_INTERVAL = 0us;
// Each spare key holds a character alone and one with Shift.
constexpr int LEVELS = 2;
// The fail-safe looks at the pointer again after this many keys. Each look is a round trip to the server, which
// cost more than the keys themselves when it came before every key; one look every few words still stops a
// runaway text almost at once.
constexpr int FAILSAFE_EVERY = 32;
// A look at the pointer also holds for an action that follows within this time and FAILSAFE_EVERY keys. The engine
// asks for the held modifiers, which takes that look, in the last half millisecond before each word, and presses
// the space right after the word; a look of its own for the space waited for the server to handle the word's keys
// first, and cost four times the word itself (measured). No hand reaches a corner in this time, and a pointer
// resting there was seen.
constexpr auto LOOK_HOLDS_FOR = 2ms;

// Xlib's default handler ends the process on any error; one about a window that has just gone away (the focused
// one, say) must cost no more than the keystroke.
int ignore_x_errors(Display*, XErrorEvent*) {
    return 0;
}

std::optional<KeySym> named_keysym(std::string_view key) {
    if (const auto named = keysym_of_named_key(key))
        return *named;
    const auto code_points = decode_utf8(key);
    if (code_points.size() == 1)
        return keysym_for_code_point(code_points.front());
    return std::nullopt;
}

// A key and the modifiers (Shift, the third-level shift) pressed with it.
struct KeyStroke {
    KeyCode code = 0;
    unsigned modifiers = 0;
};

// The keyboard as clients will read the next key event: the active layout group and the locked modifiers
// (Caps Lock, Num Lock), and the latched ones (a sticky key pressed once), which are in effect without a key
// being held.
struct KeyboardState {
    int group = 0;
    unsigned locked = 0;
    unsigned latched = 0;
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
    explicit X11InputSynthesizer(Clock::duration idle_release) : idle_release_(idle_release) {}

    ~X11InputSynthesizer() override {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        idle_wake_.notify_all();
        if (idle_thread_.joinable())
            idle_thread_.join();
        std::lock_guard lock(mutex_);
        if (!display_)
            return;
        // A lost server has nothing left to give back; Xlib only frees the connection then.
        if (!lost_) {
            try {
                refresh_mapping();
                release_bindings(Clock::time_point::max());
            } catch (const InputError&) {
                // The keys go back with the server's next keymap.
            }
        }
        XCloseDisplay(display_);
    }

    void press_key(std::string_view key) override {
        std::lock_guard lock(mutex_);
        connect();
        const KeySym sym = keysym_of(key);
        catch_up(true);
        type_keysyms({sym});
    }

    void key_combination(const std::vector<std::string>& keys) override {
        std::lock_guard lock(mutex_);
        connect();
        catch_up(true);
        // A shortcut names the key, not the character: Ctrl+C is the C key of the first layout with Ctrl, whatever
        // the locks and the active layout.
        std::vector<KeyStroke> strokes;
        for (const auto& key : keys)
            strokes.push_back(stroke_for(keysym_of(key), KeyboardState{}));
        for (const auto& stroke : strokes)
            XTestFakeKeyEvent(display_, stroke.code, True, CurrentTime);
        for (auto it = strokes.rbegin(); it != strokes.rend(); ++it)
            XTestFakeKeyEvent(display_, it->code, False, CurrentTime);
        sync();
    }

    void type_typeable_text(std::u32string_view code_points) override {
        std::lock_guard lock(mutex_);
        connect();
        catch_up(true);
        type_keysyms(keysyms_of_text(code_points));
    }

    void prepare_text(std::u32string_view code_points) override {
        std::lock_guard lock(mutex_);
        connect();
        catch_up(false);
        const std::vector<KeySym> syms = keysyms_of_text(code_points);
        Layout layout(*this, state_);
        layout.lift_lock_if_needed(syms);
        planned_.clear();
        for (const KeySym sym : syms) {
            if (bindings_.count(sym) || !layout.stroke(sym))
                planned_.push_back(sym);
        }
        planned_next_ = 0;
        if (!planned_.empty())
            bind_run(planned_.begin(), planned_.end());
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

    // Words go out with a flush only; one round trip here has the server handle them.
    void wait_until_delivered() override {
        std::lock_guard lock(mutex_);
        if (display_)
            sync();
    }

    std::vector<std::string> held_modifiers() override {
        std::lock_guard lock(mutex_);
        connect();
        // One round trip for both: the look at the pointer brings the modifiers in effect, and the notes of the
        // locks and latches that the server sent before it. The action that follows, the word after the engine's
        // wait, finds its fail-safe look taken.
        look_at_pointer();
        catch_up_with_notes();
        // What is in effect without being a lock or a latch comes from keys that are down; a lock (Caps Lock) is
        // no key being held.
        const unsigned held = look_.modifiers & ~(state_.locked | state_.latched | LockMask);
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
    // A place for one character: a spare key, alone (level 0) or with Shift (level 1).
    struct Slot {
        KeyCode code = 0;
        int level = 0;
        bool operator==(const Slot&) const = default;
    };
    struct Binding {
        Slot slot;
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
        xkb_event_ = event_base;
        // The map and the state are read once and then kept up to date from the server's notes of their changes,
        // rather than read again for every piece of text: reading the whole map took longer than typing a word.
        constexpr unsigned long map_events = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
        constexpr unsigned long state_changes = XkbGroupStateMask | XkbModifierLockMask | XkbModifierLatchMask;
        XkbSelectEvents(display_, XkbUseCoreKbd, map_events, map_events);
        XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, state_changes, state_changes);
        map_stale_ = true;
        XDisplayKeycodes(display_, &min_code_, &max_code_);
        idle_thread_ = std::thread([this] { give_back_when_idle(); });
    }

    // Reads the keyboard map afresh: another program (setxkbmap, a layout switcher) may have replaced it, and with
    // it the keys bound here. Bindings that the new map no longer holds are forgotten, and the spare keys are those
    // that hold nothing, or only this synthesizer's bindings.
    void refresh_mapping() {
        keyboard_.reset(XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd));
        check_connection();
        if (!keyboard_ || !keyboard_->map)
            throw InputError("cannot read the keyboard mapping");
        map_stale_ = false;
        indexes_.clear();
        for (auto it = bindings_.begin(); it != bindings_.end();)
            it = holds(it->second.slot, it->first) ? std::next(it) : bindings_.erase(it);
        spare_codes_.clear();
        const std::vector<bool> bound = bound_codes();
        for (int code = min_code_; code <= max_code_; ++code) {
            const auto key = static_cast<KeyCode>(code);
            const KeySym* syms = XkbKeySymsPtr(keyboard_.get(), key);
            const int count = XkbKeyNumSyms(keyboard_.get(), key);
            if (bound[key] || std::all_of(syms, syms + count, [](KeySym sym) { return sym == NoSymbol; }))
                spare_codes_.push_back(key);
        }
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

    // Whether the map gives {sym} at {slot} the way this synthesizer binds it: one group, two levels.
    bool holds(const Slot& slot, KeySym sym) const {
        XkbDescPtr keyboard = keyboard_.get();
        return XkbKeyNumGroups(keyboard, slot.code) == 1 && XkbKeyGroupsWidth(keyboard, slot.code) >= LEVELS &&
               XkbKeySymEntry(keyboard, slot.code, slot.level, 0) == sym;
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
        last_sent_ = Clock::now();
        check_connection();
    }

    // Sends the keys on without waiting for the server: it handles them in order before anything this connection
    // asks later, and the next action's round trip follows them.
    void flush() {
        XFlush(display_);
        last_sent_ = Clock::now();
        check_connection();
    }

    // Brings the keyboard as this connection knows it up to date with a single round trip: the fail-safe's look
    // at the pointer when {failsafe}, a bare one otherwise. Every note of a change that the server sent before
    // its reply is queued by then. A look that still holds takes no round trip: the notes that have arrived are
    // read as they are.
    void catch_up(bool failsafe) {
        if (failsafe && look_holds()) {
            check_look();
            // Whatever the server has sent meanwhile, without waiting for more.
            XEventsQueued(display_, QueuedAfterReading);
        } else if (failsafe) {
            check_failsafe();
        } else {
            XSync(display_, False);
        }
        catch_up_with_notes();
    }

    // Reads the notes of changes that have arrived, and the map and the state again when they say it changed.
    void catch_up_with_notes() {
        check_connection();
        read_events();
        if (map_stale_) {
            refresh_mapping();
            // A new keyboard comes with a state of its own and no note of it.
            state_ = read_state();
        }
    }

    void read_events() {
        while (XEventsQueued(display_, QueuedAlready) > 0) {
            XkbEvent event{};
            XNextEvent(display_, &event.core);
            if (event.type == MappingNotify) {
                map_stale_ = true;
            } else if (event.type == xkb_event_) {
                if (event.any.xkb_type == XkbStateNotify)
                    state_ = {event.state.group, event.state.locked_mods, event.state.latched_mods};
                else
                    map_stale_ = true;
            }
        }
    }

    KeyboardState read_state() {
        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success)
            throw InputError("cannot read the keyboard state");
        check_connection();
        return {state.group, state.locked_mods, state.latched_mods};
    }

    void check_failsafe() {
        look_at_pointer();
        check_look();
    }

    // Where the pointer is, on which screen, and the modifiers in effect, kept for check_look.
    void look_at_pointer() {
        Window root = 0, child = 0;
        int window_x = 0, window_y = 0;
        unsigned mask = 0;
        look_ = Look{Clock::now()};
        const bool on_this_screen = XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &look_.x,
                                                  &look_.y, &window_x, &window_y, &mask);
        // The core state: the eight modifiers in effect, then the mouse buttons.
        look_.modifiers = mask & 0xFF;
        if (!on_this_screen)
            return;
        for (int i = 0; i < ScreenCount(display_); ++i) {
            Screen* screen = ScreenOfDisplay(display_, i);
            if (RootWindowOfScreen(screen) == root) {
                look_.width = WidthOfScreen(screen);
                look_.height = HeightOfScreen(screen);
                return;
            }
        }
    }

    void check_look() const {
        // A pointer on another screen than this connection's is in none of its corners.
        if (look_.width > 0)
            check_input_failsafe(look_.x, look_.y, look_.width, look_.height);
    }

    bool look_holds() const {
        return look_.keys_since < FAILSAFE_EVERY && Clock::now() - look_.taken < LOOK_HOLDS_FOR;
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

    // The layout's keys under {state}, by the keysym each gives: for every keysym the key found first with the
    // fewest modifiers (none, Shift, the third-level shift, both). Keys this synthesizer bound itself do not
    // count. A key whose keysym the clients would capitalise for Caps Lock counts only when that leaves it
    // unchanged. Built once a map and state, since looking through every key for every character cost more than
    // typing it.
    const std::unordered_map<KeySym, KeyStroke>& layout_index(const KeyboardState& state) {
        const auto known = indexes_.find({state.group, state.locked});
        if (known != indexes_.end())
            return known->second;
        std::unordered_map<KeySym, KeyStroke> index;
        const std::vector<bool> bound = bound_codes();
        for (const unsigned pressed : pressable_) {
            const unsigned mods = state.locked | pressed;
            for (int code = min_code_; code <= max_code_; ++code) {
                if (bound[static_cast<std::size_t>(code)])
                    continue;
                const auto [given, lock_used] = translate(static_cast<KeyCode>(code), mods, state.group);
                if (given == NoSymbol)
                    continue;
                if ((mods & LockMask) && !lock_used && changes_under_lock(given))
                    continue;
                index.emplace(given, KeyStroke{static_cast<KeyCode>(code), pressed});
            }
        }
        return indexes_.emplace(std::pair{state.group, state.locked}, std::move(index)).first->second;
    }

    std::optional<KeyStroke> layout_stroke(KeySym sym, const KeyboardState& state) {
        const auto& index = layout_index(state);
        const auto it = index.find(sym);
        return it != index.end() ? std::optional(it->second) : std::nullopt;
    }

    // Which keycodes hold this synthesizer's bindings.
    std::vector<bool> bound_codes() const {
        std::vector<bool> bound(256, false);
        for (const auto& entry : bindings_)
            bound[entry.second.slot.code] = true;
        return bound;
    }

    static KeyStroke stroke_of(const Slot& slot) { return {slot.code, slot.level ? ShiftMask : 0u}; }

    KeyStroke stroke_for(KeySym sym, const KeyboardState& state) {
        if (const auto it = bindings_.find(sym); it != bindings_.end())
            return stroke_of(it->second.slot);
        if (const auto stroke = layout_stroke(sym, state))
            return *stroke;
        const std::vector<KeySym> alone{sym};
        bind_run(alone.begin(), alone.end());
        return stroke_of(bindings_.at(sym).slot);
    }

    static std::vector<KeySym> keysyms_of_text(std::u32string_view code_points) {
        std::vector<KeySym> syms;
        for (const char32_t code_point : code_points)
            syms.push_back(keysym_for_code_point(code_point));
        return syms;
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

    // The layout's keys under one keyboard state.
    class Layout {
    public:
        Layout(X11InputSynthesizer& owner, KeyboardState state) : owner_(owner), state_(state) {}

        std::optional<KeyStroke> stroke(KeySym sym) { return owner_.layout_stroke(sym, state_); }
        // A spare key gives the same keysym in every group and at every level, but clients still capitalise it
        // under Caps Lock; only lifting the lock keeps such a character as it is. Says whether {syms} need that,
        // and if so reads the layout as it will be with the lock lifted.
        bool lift_lock_if_needed(const std::vector<KeySym>& syms) {
            if (!(state_.locked & LockMask) || std::none_of(syms.begin(), syms.end(), [&](KeySym sym) {
                    return changes_under_lock(sym) && (owner_.bindings_.count(sym) || !stroke(sym));
                }))
                return false;
            state_.locked &= ~LockMask;
            return true;
        }
        const KeyboardState& state() const { return state_; }

    private:
        X11InputSynthesizer& owner_;
        KeyboardState state_;
    };

    // Types {syms} as the clients will read them under the keyboard's present locks and layout group. A character
    // without a key on the layout goes through a spare key, bound beforehand by prepare_text or, failing that, here
    // together with the characters that follow it.
    void type_keysyms(const std::vector<KeySym>& syms) {
        // The map and the state stay as read for the whole text.
        Layout layout(*this, state_);
        // That is the one case in which the user's keyboard state changes, for the length of this text.
        std::optional<LockLifted> lifted;
        if (layout.lift_lock_if_needed(syms))
            lifted.emplace(display_);

        for (std::size_t i = 0; i < syms.size(); ++i) {
            const KeySym sym = syms[i];
            KeyStroke stroke;
            if (const auto it = bindings_.find(sym); it != bindings_.end()) {
                stroke = stroke_of(it->second.slot);
            } else if (const auto on_layout = layout.stroke(sym)) {
                stroke = *on_layout;
            } else {
                bind_ahead(syms, i, layout);
                stroke = stroke_of(bindings_.at(sym).slot);
            }
            // The caller looked before the first key.
            if (look_.keys_since >= FAILSAFE_EVERY)
                check_failsafe();
            tap(stroke);
            if (const auto it = bindings_.find(sym); it != bindings_.end()) {
                it->second.last_used = Clock::now();
                if (planned_next_ < planned_.size() && planned_[planned_next_] == sym)
                    ++planned_next_;
            }
        }
        flush();
    }

    // Binds {syms}[{at}], which has no key, and as many of the characters after it as fit: those of the text that
    // prepare_text announced when this is part of it, otherwise those of {syms}.
    void bind_ahead(const std::vector<KeySym>& syms, std::size_t at, Layout& layout) {
        const auto planned =
            std::find(planned_.begin() + static_cast<std::ptrdiff_t>(planned_next_), planned_.end(), syms[at]);
        if (planned != planned_.end()) {
            planned_next_ = static_cast<std::size_t>(planned - planned_.begin());
            bind_run(planned, planned_.end());
            return;
        }
        std::vector<KeySym> ahead;
        for (std::size_t i = at; i < syms.size(); ++i) {
            if (bindings_.count(syms[i]) || !layout.stroke(syms[i]))
                ahead.push_back(syms[i]);
        }
        bind_run(ahead.begin(), ahead.end());
    }

    // Binds, in one mapping change, every character of the longest run from {begin} whose characters all fit
    // into the spare keys at once. Cutting the text into the longest such runs makes the fewest changes.
    void bind_run(std::vector<KeySym>::const_iterator begin, std::vector<KeySym>::const_iterator end) {
        const std::size_t capacity = spare_codes_.size() * LEVELS;
        std::set<KeySym> wanted;
        for (auto it = begin; it != end; ++it) {
            if (!wanted.count(*it) && wanted.size() == capacity)
                break;
            wanted.insert(*it);
        }
        if (wanted.empty())
            throw InputError("the keyboard has no spare key to type a character that its layout lacks");
        bind(wanted);
    }

    // Binds every keysym of {wanted} that is not bound yet, making room by taking the places of the least recently
    // used bindings outside {wanted}, and writes all of it in one mapping change.
    void bind(const std::set<KeySym>& wanted) {
        // The keys typed so far may still wait in Xlib's buffer; their time counts from when they leave it.
        const Clock::time_point sent_before = last_sent_;
        sync();
        const auto sent = [&](Clock::time_point used) { return used >= sent_before ? last_sent_ : used; };
        std::set<KeyCode> changed;
        Clock::time_point reusable = Clock::time_point::min();
        for (const KeySym sym : wanted) {
            if (bindings_.count(sym))
                continue;
            std::optional<Slot> slot = free_slot();
            if (!slot) {
                auto oldest = bindings_.end();
                for (auto it = bindings_.begin(); it != bindings_.end(); ++it) {
                    if (!wanted.count(it->first) &&
                        (oldest == bindings_.end() || it->second.last_used < oldest->second.last_used))
                        oldest = it;
                }
                if (oldest == bindings_.end())
                    throw InputError("no spare key is left to type a character that the keyboard layout lacks");
                slot = oldest->second.slot;
                reusable = std::max(reusable, sent(oldest->second.last_used) + REUSE_GRACE);
                bindings_.erase(oldest);
            }
            bindings_[sym] = {*slot, Clock::now()};
            changed.insert(slot->code);
        }
        if (changed.empty())
            return;
        std::this_thread::sleep_until(reusable);
        write_keys(changed);
        std::this_thread::sleep_for(MAPPING_SETTLE);
        idle_wake_.notify_all();
    }

    // Places at level 0 first, so that most characters need no Shift.
    std::optional<Slot> free_slot() const {
        for (int level = 0; level < LEVELS; ++level) {
            for (const KeyCode code : spare_codes_) {
                const Slot slot{code, level};
                if (std::none_of(bindings_.begin(), bindings_.end(),
                                 [&](const auto& entry) { return entry.second.slot == slot; }))
                    return slot;
            }
        }
        return std::nullopt;
    }

    // Writes the keys {codes} as the bindings now hold them, in one request over the range from the lowest to the
    // highest: the server sends one mapping change for it. The keys in between go back as the map holds them, in
    // the keyboard extension's own terms, so that layout keys keep their groups, levels and types exactly.
    void write_keys(const std::set<KeyCode>& codes) {
        XkbDescPtr keyboard = keyboard_.get();
        for (const KeyCode code : codes) {
            KeySym syms[LEVELS] = {NoSymbol, NoSymbol};
            for (const auto& [sym, binding] : bindings_) {
                if (binding.slot.code == code)
                    syms[binding.slot.level] = sym;
            }
            XkbSymMapRec& key = keyboard->map->key_sym_map[code];
            const bool empty = syms[0] == NoSymbol && syms[1] == NoSymbol;
            KeySym* written = XkbResizeKeySyms(keyboard, code, empty ? 0 : LEVELS);
            if (!written && !empty)
                throw InputError("cannot bind a spare key");
            std::fill(std::begin(key.kt_index), std::end(key.kt_index), XkbTwoLevelIndex);
            key.group_info = empty ? 0 : XkbSetGroupInfo(1, XkbWrapIntoRange, 0);
            key.width = empty ? 0 : LEVELS;
            if (!empty)
                std::copy(std::begin(syms), std::end(syms), written);
        }
        XkbMapChangesRec changes{};
        changes.changed = XkbKeySymsMask;
        changes.first_key_sym = *codes.begin();
        changes.num_key_syms = static_cast<unsigned char>(*codes.rbegin() - *codes.begin() + 1);
        XkbChangeMap(display_, keyboard, &changes);
        sync();
    }

    // Gives the keys of the bindings last used before {used_before} back to the desktop, in one change.
    void release_bindings(Clock::time_point used_before) {
        const Clock::time_point sent_before = last_sent_;
        sync();
        std::set<KeyCode> changed;
        Clock::time_point reusable = Clock::time_point::min();
        for (auto it = bindings_.begin(); it != bindings_.end();) {
            if (it->second.last_used >= used_before) {
                ++it;
                continue;
            }
            const Clock::time_point used = it->second.last_used;
            reusable = std::max(reusable, (used >= sent_before ? last_sent_ : used) + REUSE_GRACE);
            changed.insert(it->second.slot.code);
            it = bindings_.erase(it);
        }
        if (changed.empty())
            return;
        std::this_thread::sleep_until(reusable);
        write_keys(changed);
    }

    // Runs for the synthesizer's life: gives the bindings back once none has been used for {idle_release_}.
    void give_back_when_idle() {
        std::unique_lock lock(mutex_);
        while (!closing_) {
            if (bindings_.empty() || lost_) {
                idle_wake_.wait(lock);
                continue;
            }
            Clock::time_point newest = Clock::time_point::min();
            for (const auto& entry : bindings_)
                newest = std::max(newest, entry.second.last_used);
            if (Clock::now() < newest + idle_release_) {
                idle_wake_.wait_until(lock, newest + idle_release_);
                continue;
            }
            try {
                refresh_mapping();
                release_bindings(Clock::time_point::max());
            } catch (const InputError&) {
                bindings_.clear();
            }
        }
    }

    void tap(const KeyStroke& stroke) {
        ++look_.keys_since;
        const bool shift = stroke.modifiers & ShiftMask;
        const bool level3 = level3_mask_ && (stroke.modifiers & level3_mask_);
        if constexpr (KEY_INTERVAL > 0us) {
            std::this_thread::sleep_until(next_tap_);
            next_tap_ = std::max(next_tap_, Clock::now()) + KEY_INTERVAL;
        }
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

    const Clock::duration idle_release_;
    std::mutex mutex_;
    Display* display_ = nullptr;
    // The keyboard extension's event code, and whether the map has changed since it was last read.
    int xkb_event_ = 0;
    bool map_stale_ = true;
    // The layout group and locks as the clients read the next key, kept from the server's notes.
    KeyboardState state_;
    int min_code_ = 0;
    int max_code_ = 0;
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
    // layout_index's results by layout group and locked modifiers, for the map as last read.
    std::map<std::pair<int, unsigned>, std::unordered_map<KeySym, KeyStroke>> indexes_;
    // The characters without a key of the text prepare_text announced, in order, and the next one to be typed.
    std::vector<KeySym> planned_;
    std::size_t planned_next_ = 0;
    Clock::time_point next_tap_;
    // When the keys typed so far last left Xlib's buffer.
    Clock::time_point last_sent_;
    // The fail-safe's last look at the pointer, and the keys sent since.
    struct Look {
        Clock::time_point taken;
        int x = 0, y = 0, width = 0, height = 0;
        unsigned modifiers = 0;
        int keys_since = 0;
    } look_;
    bool closing_ = false;
    std::condition_variable idle_wake_;
    std::thread idle_thread_;
};

} // namespace

// XTest needs no grant of the desktop.
std::unique_ptr<InputSynthesizer> make_xtest_input_synthesizer() {
    return make_x11_input_synthesizer(IDLE_RELEASE);
}

std::unique_ptr<InputSynthesizer> make_x11_input_synthesizer(std::chrono::milliseconds idle_release) {
    return std::make_unique<X11InputSynthesizer>(idle_release);
}

} // namespace ozmi
