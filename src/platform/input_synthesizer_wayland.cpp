// Synthesized input on Wayland through the virtual-keyboard protocol: the keyboard brings its own keymap, so every
// character is typed exactly, whatever the user's layout and locks. A keymap holds the characters of the text at
// hand and is kept while later texts need nothing else.

#include "platform/input_synthesizer_wayland.h"

#include "base/text.h"
#include "platform/virtual_keyboard_wayland-client-protocol.h"
#include "platform/virtual_pointer_wayland-client-protocol.h"
#include "platform/wayland_connection.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

namespace ozmi {

namespace {

using namespace std::chrono_literals;

constexpr auto ANSWER_TIME_LIMIT = 2s;
// Keycodes as X clients (XWayland's) can hold them; the first one is evdev's reserved code 0.
constexpr std::uint32_t FIRST_KEYCODE = 9;
constexpr std::uint32_t LAST_KEYCODE = 255;
// The keys every keymap carries: the modifiers of the shortcuts, and the keys of the voice commands and of the
// white space between words.
constexpr std::array<xkb_keysym_t, 8> FIXED_KEYSYMS = {
    XKB_KEY_Control_L, XKB_KEY_Shift_L, XKB_KEY_Alt_L,  XKB_KEY_Return,
    XKB_KEY_Tab,       XKB_KEY_space,   XKB_KEY_Escape, XKB_KEY_BackSpace,
};

xkb_keysym_t keysym_for(char32_t code_point) {
    if (code_point == U'\n' || code_point == U'\r')
        return XKB_KEY_Return;
    if (code_point == U'\t')
        return XKB_KEY_Tab;
    return xkb_utf32_to_keysym(code_point);
}

std::optional<xkb_keysym_t> named_keysym(std::string_view key) {
    if (const auto named = keysym_of_named_key(key))
        return *named;
    const auto code_points = decode_utf8(key);
    if (code_points.size() == 1 && keysym_for(code_points.front()) != XKB_KEY_NoSymbol)
        return keysym_for(code_points.front());
    return std::nullopt;
}

// The keysyms that type {code_points}, which typeable_text has cleared.
std::vector<xkb_keysym_t> text_keysyms(std::u32string_view code_points) {
    std::vector<xkb_keysym_t> syms;
    for (const char32_t code_point : code_points) {
        if (const xkb_keysym_t sym = keysym_for(code_point); sym != XKB_KEY_NoSymbol)
            syms.push_back(sym);
    }
    return syms;
}

std::uint32_t now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

// On a seat that has had no keyboard (or pointer), ours is the first: every client is told that the seat now has one and only
// then asks for its keyboard, so keys sent before that are lost to it. The compositor cannot say when the focused
// client has done so; with no wait the whole of a short text was lost, and with this one none was (Sway, foot and
// a Qt field, measured with every core busy). Where the user's own keyboard is attached no client has to wait.
constexpr auto FIRST_KEYBOARD_GRACE = 300ms;

void on_capabilities(void* data, wl_seat*, std::uint32_t capabilities) {
    *static_cast<std::uint32_t*>(data) = capabilities;
}

void on_seat_name(void*, wl_seat*, const char*) {}

const wl_seat_listener SEAT_LISTENER = {on_capabilities, on_seat_name};

struct ContextDeleter {
    void operator()(xkb_context* context) const { xkb_context_unref(context); }
};
struct KeymapDeleter {
    void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};

} // namespace

std::size_t wayland_keymap_capacity() {
    return LAST_KEYCODE - FIRST_KEYCODE + 1 - FIXED_KEYSYMS.size();
}

std::string wayland_keymap_text(const std::vector<std::uint32_t>& keysyms) {
    std::string codes, symbols;
    std::uint32_t code = FIRST_KEYCODE;
    std::map<xkb_keysym_t, std::uint32_t> modifier_keys;
    for (const std::uint32_t sym : keysyms) {
        char name[64];
        if (xkb_keysym_get_name(sym, name, sizeof name) <= 0)
            continue;
        const std::string key = "<K" + std::to_string(code) + ">";
        codes += "    " + key + " = " + std::to_string(code) + ";\n";
        symbols += "    key " + key + " { [ " + name + " ] };\n";
        modifier_keys[sym] = code;
        ++code;
    }
    const auto modifier_map = [&](const char* modifier, xkb_keysym_t sym) {
        const auto it = modifier_keys.find(sym);
        return it == modifier_keys.end()
                   ? std::string()
                   : "    modifier_map " + std::string(modifier) + " { <K" + std::to_string(it->second) + "> };\n";
    };
    // One level per key: each key gives its character alone, so no modifier is ever pressed to type text.
    return "xkb_keymap {\n"
           "xkb_keycodes \"ozmi\" {\n    minimum = 8;\n    maximum = 255;\n" +
           codes +
           "};\n"
           "xkb_types \"ozmi\" {\n"
           "    type \"ONE_LEVEL\" { modifiers = none; level_name[Level1] = \"Any\"; };\n"
           "};\n"
           "xkb_compat \"ozmi\" {\n"
           "    interpret Shift_L { action = SetMods(modifiers = Shift); };\n"
           "    interpret Control_L { action = SetMods(modifiers = Control); };\n"
           "    interpret Alt_L { action = SetMods(modifiers = Mod1); };\n"
           "};\n"
           "xkb_symbols \"ozmi\" {\n" +
           symbols + modifier_map("Shift", XKB_KEY_Shift_L) + modifier_map("Control", XKB_KEY_Control_L) +
           modifier_map("Mod1", XKB_KEY_Alt_L) + "};\n};\n";
}

namespace {

class WaylandInputSynthesizer : public WaylandKeyboardInput {
public:
    WaylandInputSynthesizer() : context_(xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES)) {}

    ~WaylandInputSynthesizer() override { disconnect(); }

    void press_key(std::string_view key) override {
        const auto sym = named_keysym(key);
        if (!sym)
            throw InputError("no key is named \"" + std::string(key) + "\"");
        std::lock_guard lock(mutex_);
        guarded([&] {
            make_room({*sym});
            tap(*sym);
        });
    }

    void key_combination(const std::vector<std::string>& keys) override {
        std::vector<xkb_keysym_t> syms;
        for (const auto& key : keys) {
            const auto sym = named_keysym(key);
            if (!sym)
                throw InputError("no key is named \"" + key + "\"");
            syms.push_back(*sym);
        }
        std::lock_guard lock(mutex_);
        guarded([&] {
            make_room(syms);
            for (const xkb_keysym_t sym : syms)
                send_key(sym, true);
            for (auto it = syms.rbegin(); it != syms.rend(); ++it)
                send_key(*it, false);
            wl_display_flush(connection_->display());
        });
    }

    void type_typeable_text(std::u32string_view code_points) override {
        const std::vector<xkb_keysym_t> syms = text_keysyms(code_points);
        std::lock_guard lock(mutex_);
        guarded([&] {
            for (std::size_t i = 0; i < syms.size(); ++i) {
                // A text with more characters than one keymap holds is typed in stretches, each with a keymap of
                // its own.
                if (!codes_.contains(syms[i]))
                    make_room(std::vector<xkb_keysym_t>(syms.begin() + static_cast<std::ptrdiff_t>(i), syms.end()));
                tap(syms[i]);
            }
        });
    }

    void prepare_text(std::u32string_view code_points) override {
        const std::vector<xkb_keysym_t> syms = text_keysyms(code_points);
        std::lock_guard lock(mutex_);
        guarded([&] { make_room(syms); });
    }

    // Through the compositor's virtual pointer, at wherever the pointer is, where the compositor offers one.
    void scroll_wheel(int amount) override {
        const int clicks = wheel_clicks(amount);
        std::lock_guard lock(mutex_);
        guarded([&] {
            if (!pointer_)
                throw InputError("this Wayland compositor offers no virtual pointer to turn the wheel with");
            if (clicks == 0)
                return;
            // The same wait as for the first keyboard: every client asks for its pointer only once told of it.
            if (std::exchange(first_pointer_, false)) {
                connection_->roundtrip(ANSWER_TIME_LIMIT);
                std::this_thread::sleep_for(FIRST_KEYBOARD_GRACE);
            }
            // Wayland's vertical axis grows downwards; one click is 15 units, as a wheel mouse gives.
            const std::uint32_t time = now_ms();
            zwlr_virtual_pointer_v1_axis_source(pointer_, WL_POINTER_AXIS_SOURCE_WHEEL);
            zwlr_virtual_pointer_v1_axis_discrete(pointer_, time, WL_POINTER_AXIS_VERTICAL_SCROLL,
                                                  wl_fixed_from_int(-15 * clicks), -clicks);
            zwlr_virtual_pointer_v1_frame(pointer_);
            wl_display_flush(connection_->display());
        });
    }

    // Held keys of the user's own keyboard do not combine with a virtual keyboard's: the compositor keeps the
    // modifiers of each keyboard apart, and ours holds none between actions.
    std::vector<std::string> held_modifiers() override { return {}; }

    std::size_t keymap_uploads() const override { return uploads_; }

private:
    // Any failure of the connection ends it; the next action connects afresh.
    template <typename Action> void guarded(Action action) {
        try {
            connect();
            action();
            connection_->check();
        } catch (const WaylandError& error) {
            disconnect();
            throw InputError(error.what());
        }
    }

    void connect() {
        if (connection_)
            return;
        auto connection = std::make_unique<WaylandConnection>(ANSWER_TIME_LIMIT);
        auto* seat = static_cast<wl_seat*>(connection->bind(wl_seat_interface, 1));
        auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            connection->bind(zwp_virtual_keyboard_manager_v1_interface, 1));
        if (!seat || !manager) {
            if (seat)
                wl_seat_destroy(seat);
            if (manager)
                zwp_virtual_keyboard_manager_v1_destroy(manager);
            throw WaylandError("the compositor offers no virtual keyboard");
        }
        seat_ = seat;
        manager_ = manager;
        wl_seat_add_listener(seat_, &SEAT_LISTENER, &seat_capabilities_);
        connection->roundtrip(ANSWER_TIME_LIMIT);
        first_keyboard_ = !(seat_capabilities_ & WL_SEAT_CAPABILITY_KEYBOARD);
        first_pointer_ = !(seat_capabilities_ & WL_SEAT_CAPABILITY_POINTER);
        keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_, seat_);
        pointer_manager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
            connection->bind(zwlr_virtual_pointer_manager_v1_interface, 1));
        if (pointer_manager_)
            pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointer_manager_, seat_);
        connection_ = std::move(connection);
        codes_.clear();
    }

    void disconnect() {
        if (!connection_)
            return;
        zwp_virtual_keyboard_v1_destroy(keyboard_);
        zwp_virtual_keyboard_manager_v1_destroy(manager_);
        if (pointer_manager_) {
            zwlr_virtual_pointer_v1_destroy(pointer_);
            zwlr_virtual_pointer_manager_v1_destroy(pointer_manager_);
            pointer_ = nullptr;
            pointer_manager_ = nullptr;
        }
        wl_seat_destroy(seat_);
        wl_display_flush(connection_->display());
        connection_.reset();
        codes_.clear();
    }

    // Makes the keymap hold {needed}, in order, as far as one keymap can: kept as it is when it holds them all,
    // otherwise replaced by one with the fixed keys and exactly those characters.
    void make_room(const std::vector<xkb_keysym_t>& needed) {
        if (!codes_.empty() && std::all_of(needed.begin(), needed.end(),
                                           [&](xkb_keysym_t sym) { return codes_.contains(sym); }))
            return;
        std::vector<std::uint32_t> syms(FIXED_KEYSYMS.begin(), FIXED_KEYSYMS.end());
        std::set<xkb_keysym_t> present(syms.begin(), syms.end());
        for (const xkb_keysym_t sym : needed) {
            if (syms.size() > LAST_KEYCODE - FIRST_KEYCODE)
                break;
            if (present.insert(sym).second)
                syms.push_back(sym);
        }
        upload(syms);
    }

    void upload(const std::vector<std::uint32_t>& syms) {
        const std::string text = wayland_keymap_text(syms);
        const std::unique_ptr<xkb_keymap, KeymapDeleter> keymap(
            xkb_keymap_new_from_string(context_.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                       XKB_KEYMAP_COMPILE_NO_FLAGS));
        if (!keymap)
            throw InputError("cannot build a keymap for the text");
        // The compiled form is complete in itself: the compositor needs no files of its own to read it.
        std::unique_ptr<char, decltype(&std::free)> compiled(
            xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1), &std::free);
        const std::size_t size = std::strlen(compiled.get()) + 1;
        const int fd = memfd_create("ozmi-keymap", MFD_CLOEXEC);
        if (fd < 0)
            throw InputError("cannot hold a keymap in memory");
        const bool written = write(fd, compiled.get(), size) == static_cast<ssize_t>(size);
        if (written)
            zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                           static_cast<std::uint32_t>(size));
        close(fd);
        if (!written)
            throw InputError("cannot hold a keymap in memory");
        codes_.clear();
        modifier_masks_.clear();
        for (std::uint32_t code = FIRST_KEYCODE; code < FIRST_KEYCODE + syms.size(); ++code)
            codes_[syms[code - FIRST_KEYCODE]] = code;
        const auto mask = [&](const char* name) {
            const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap.get(), name);
            return index == XKB_MOD_INVALID ? 0u : 1u << index;
        };
        modifier_masks_[XKB_KEY_Shift_L] = mask(XKB_MOD_NAME_SHIFT);
        modifier_masks_[XKB_KEY_Control_L] = mask(XKB_MOD_NAME_CTRL);
        modifier_masks_[XKB_KEY_Alt_L] = mask(XKB_MOD_NAME_ALT);
        pressed_modifiers_ = 0;
        // Keys sent before the compositor has taken the keymap are read with the old one, or lost: the first key
        // after an upload was lost every time without this wait (measured with Sway).
        connection_->roundtrip(ANSWER_TIME_LIMIT);
        if (std::exchange(first_keyboard_, false))
            std::this_thread::sleep_for(FIRST_KEYBOARD_GRACE);
        ++uploads_;
    }

    void tap(xkb_keysym_t sym) {
        send_key(sym, true);
        send_key(sym, false);
        wl_display_flush(connection_->display());
    }

    void send_key(xkb_keysym_t sym, bool pressed) {
        const std::uint32_t code = codes_.at(sym);
        zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), code - 8,
                                    pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        // The compositor is told the modifiers outright too: it would otherwise work them out from the keymap's
        // actions, which a compositor may or may not apply to a virtual keyboard.
        if (const auto it = modifier_masks_.find(sym); it != modifier_masks_.end()) {
            pressed_modifiers_ = pressed ? pressed_modifiers_ | it->second : pressed_modifiers_ & ~it->second;
            zwp_virtual_keyboard_v1_modifiers(keyboard_, pressed_modifiers_, 0, 0, 0);
        }
    }

    std::mutex mutex_;
    std::unique_ptr<xkb_context, ContextDeleter> context_;
    std::unique_ptr<WaylandConnection> connection_;
    wl_seat* seat_ = nullptr;
    zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    // Null where the compositor offers no virtual pointer.
    zwlr_virtual_pointer_manager_v1* pointer_manager_ = nullptr;
    zwlr_virtual_pointer_v1* pointer_ = nullptr;
    // The keycode of each keysym of the keymap the compositor holds; empty before the first upload.
    std::map<xkb_keysym_t, std::uint32_t> codes_;
    std::map<xkb_keysym_t, std::uint32_t> modifier_masks_;
    std::uint32_t pressed_modifiers_ = 0;
    std::uint32_t seat_capabilities_ = 0;
    // Whether ours will be the seat's first keyboard once its keymap is taken.
    bool first_keyboard_ = false;
    bool first_pointer_ = false;
    std::size_t uploads_ = 0;
};

} // namespace

std::unique_ptr<WaylandKeyboardInput> make_wayland_input_synthesizer() {
    return std::make_unique<WaylandInputSynthesizer>();
}

bool wayland_offers_virtual_keyboard() {
    try {
        const WaylandConnection connection(ANSWER_TIME_LIMIT);
        return connection.offers(zwp_virtual_keyboard_manager_v1_interface.name) && connection.offers("wl_seat");
    } catch (const WaylandError&) {
        return false;
    }
}

} // namespace ozmi
