// Global hotkeys on X11: passive key grabs on the root window, read through Qt's native event filter. The grab
// swallows the keystroke; a second client grabbing the same combination gets BadAccess.

#include "platform/global_hotkeys_x11.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QObject>
#include <array>
#include <optional>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace ozmi {

namespace {

constexpr xcb_keysym_t KEYSYM_NUM_LOCK = 0xff7f;
constexpr std::uint8_t BAD_ACCESS = 10;

// Modifiers that tell combinations apart. Caps Lock and Num Lock are not among them: they are grabbed in
// every variant, so that the combination works whatever their state.
constexpr std::uint16_t MEANINGFUL_MODIFIERS =
    XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

// As every registration throws, there is never anything to release, so remove_all_hotkeys() is
// empty.
class UnavailableGlobalHotkeys final : public GlobalHotkeys {
public:
    explicit UnavailableGlobalHotkeys(std::string platform) : platform_(std::move(platform)) {}

    void add_hotkey(const KeyCombination& combination, std::function<void()>) override {
        throw HotkeyError(combination.text() + ": global hotkeys need an X11 desktop or the desktop's global shortcuts "
                          "portal, not \"" + platform_ + "\". " + command_line_route_hint());
    }
    void remove_all_hotkeys() override {}

private:
    std::string platform_;
};

// A press seen by the event filter marks a hotkey as held, and the release of its key queues the
// action. The filter is called by Qt's event loop, so the members need no lock. The connection
// belongs to Qt and is never closed here; the key symbol table is this object's own.
class X11GlobalHotkeys final : public GlobalHotkeys, public QAbstractNativeEventFilter {
public:
    explicit X11GlobalHotkeys(xcb_connection_t* connection)
        : connection_(connection), symbols_(xcb_key_symbols_alloc(connection)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        // Needs symbols_, and must come before any grab, since lock_variants() builds on the mask.
        // The filter is installed last, when the object is ready for events.
        num_lock_mask_ = find_num_lock_mask();
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    ~X11GlobalHotkeys() override {
        remove_all_hotkeys();
        // The application object may already be gone at this point, and then there is no filter
        // left to remove.
        if (QCoreApplication::instance() != nullptr)
            QCoreApplication::instance()->removeNativeEventFilter(this);
        xcb_key_symbols_free(symbols_);
    }

    // All or nothing: a hotkey enters hotkeys_ only when each of its lock variants is grabbed. If
    // the third is refused, the first two are released before the throw, and earlier hotkeys stay
    // as they were.
    void add_hotkey(const KeyCombination& combination, std::function<void()> action) override {
        const xcb_keycode_t keycode = keycode_for(combination);
        std::uint16_t modifiers = 0;
        if (combination.ctrl)
            modifiers |= XCB_MOD_MASK_CONTROL;
        if (combination.alt)
            modifiers |= XCB_MOD_MASK_1;
        if (combination.shift)
            modifiers |= XCB_MOD_MASK_SHIFT;

        std::vector<std::uint16_t> grabbed;
        // X matches a grab's modifiers exactly, so each lock state needs its own grab. For
        // Ctrl+Alt with Num Lock on Mod2 the base is 4 | 8 = 12, and the variants are 12, 14 (Caps
        // Lock), 28 (Num Lock) and 30 (both).
        for (const std::uint16_t variant : lock_variants()) {
            const auto cookie = xcb_grab_key_checked(connection_, 1, root_, modifiers | variant, keycode,
                                                     XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            // Waits for the server's verdict on this grab, so a taken combination is known here
            // and not as a later event. The error is allocated by xcb and freed by the caller,
            // hence the code is copied first.
            if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
                const std::uint8_t code = error->error_code;
                free(error);
                for (const std::uint16_t done : grabbed)
                    xcb_ungrab_key(connection_, keycode, root_, modifiers | done);
                // Ungrab requests only sit in the output buffer until a flush; without it the
                // released variants could stay grabbed for a while after the throw.
                xcb_flush(connection_);
                if (code == BAD_ACCESS)
                    throw HotkeyError(combination.text() + " is already taken by another program");
                throw HotkeyError(combination.text() + " could not be grabbed (X error " + std::to_string(code) + ")");
            }
            grabbed.push_back(variant);
        }
        xcb_flush(connection_);
        hotkeys_.push_back({keycode, modifiers, std::move(action)});
    }

    void remove_all_hotkeys() override {
        // An ungrab must name the same key, window and modifiers as its grab. That holds because
        // num_lock_mask_ is not changed after construction.
        for (const Hotkey& hotkey : hotkeys_)
            for (const std::uint16_t variant : lock_variants())
                xcb_ungrab_key(connection_, hotkey.keycode, root_, hotkey.modifiers | variant);
        if (!hotkeys_.empty())
            xcb_flush(connection_);
        hotkeys_.clear();
        // pressed_ is an index into hotkeys_, so it must not outlive the entries; the release
        // branch would otherwise index an empty vector.
        pressed_.reset();
    }

    // Returning true keeps the event from Qt; everything that is not a hotkey returns false and
    // goes on as usual.
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit marks events sent by another client with SendEvent; masking it leaves the
        // plain type, so 0x82 is read as 2, a key press.
        const std::uint8_t kind = event->response_type & 0x7f;
        if (kind == XCB_KEY_PRESS) {
            const auto* press = static_cast<const xcb_key_press_event_t*>(message);
            for (std::size_t i = 0; i < hotkeys_.size(); ++i) {
                const Hotkey& hotkey = hotkeys_[i];
                // The mask drops the lock bits: a state of 28 (Ctrl, Alt and Num Lock on Mod2)
                // becomes 12, the value stored for Ctrl+Alt. With two equal entries, the first one
                // added wins.
                if (press->detail == hotkey.keycode && (press->state & MEANINGFUL_MODIFIERS) == hotkey.modifiers) {
                    // A press only notes which hotkey is down; its action waits for the release.
                    pressed_ = i;
                    return true;
                }
            }
        } else if (kind == XCB_KEY_RELEASE && pressed_) {
            // Typists (and xdotool) often let go of Ctrl and Alt before the letter, so the release is matched by
            // its key alone.
            const auto* release = static_cast<const xcb_key_release_event_t*>(message);
            if (release->detail == hotkeys_[*pressed_].keycode) {
                std::function<void()> action = hotkeys_[*pressed_].action;
                pressed_.reset();
                // Out of the event filter, through the event loop, so that the action may remove the hotkeys.
                QMetaObject::invokeMethod(&context_, std::move(action), Qt::QueuedConnection);
                return true;
            }
        }
        return false;
    }

private:
    struct Hotkey {
        xcb_keycode_t keycode;
        std::uint16_t modifiers;
        std::function<void()> action;
    };

    std::array<std::uint16_t, 4> lock_variants() const {
        return {0, XCB_MOD_MASK_LOCK, num_lock_mask_, static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | num_lock_mask_)};
    }

    // The keysym of a Latin letter or digit is its ASCII code, so 's' is looked up as 0x73. If
    // several keys carry it, the first is used. A null list and one that starts with the
    // terminator both mean that the key is missing.
    xcb_keycode_t keycode_for(const KeyCombination& combination) const {
        const auto keysym = static_cast<xcb_keysym_t>(std::tolower(static_cast<unsigned char>(combination.key)));
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, keysym);
        const xcb_keycode_t code = codes != nullptr ? codes[0] : XCB_NO_SYMBOL;
        free(codes);
        if (code == XCB_NO_SYMBOL)
            throw HotkeyError(combination.text() + ": the keyboard has no such key");
        return code;
    }

    // Num Lock sits on whichever modifier the keyboard map puts it; Mod2 almost everywhere.
    std::uint16_t find_num_lock_mask() const {
        // Stays Mod2 when the keyboard has no Num Lock key or the server does not answer.
        std::uint16_t mask = XCB_MOD_MASK_2;
        xcb_keycode_t* num_lock_codes = xcb_key_symbols_get_keycode(symbols_, KEYSYM_NUM_LOCK);
        xcb_get_modifier_mapping_reply_t* mapping =
            xcb_get_modifier_mapping_reply(connection_, xcb_get_modifier_mapping(connection_), nullptr);
        if (num_lock_codes != nullptr && mapping != nullptr) {
            // The reply is a flat table of eight rows, one for each modifier, with per_modifier
            // keycodes in each. The row number is the bit number: Num Lock found in row 4 gives 1
            // << 4 = 16, which is Mod2. Zero entries are unused slots.
            const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mapping);
            const int per_modifier = mapping->keycodes_per_modifier;
            for (int modifier = 0; modifier < 8; ++modifier)
                for (int i = 0; i < per_modifier; ++i)
                    for (const xcb_keycode_t* nl = num_lock_codes; *nl != XCB_NO_SYMBOL; ++nl)
                        if (codes[modifier * per_modifier + i] == *nl && *nl != 0)
                            mask = static_cast<std::uint16_t>(1u << modifier);
        }
        free(mapping);
        free(num_lock_codes);
        return mask;
    }

    xcb_connection_t* connection_;
    xcb_key_symbols_t* symbols_;
    xcb_window_t root_ = 0;
    std::uint16_t num_lock_mask_ = XCB_MOD_MASK_2;
    std::vector<Hotkey> hotkeys_;
    // Index in hotkeys_ of the combination now held. Entries are only appended or all cleared, so
    // it stays valid until remove_all_hotkeys() resets it.
    std::optional<std::size_t> pressed_;
    // Receiver of the queued actions: they run on its thread, and Qt discards those still waiting
    // when it is destroyed.
    QObject context_;
};

} // namespace

// Returns null instead of throwing, so the caller can turn to another back-end.
std::unique_ptr<GlobalHotkeys> make_x11_global_hotkeys() {
    if (QGuiApplication::platformName() != QStringLiteral("xcb"))
        return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return nullptr;
    return std::make_unique<X11GlobalHotkeys>(connection);
}

std::unique_ptr<GlobalHotkeys> make_unavailable_global_hotkeys() {
    return std::make_unique<UnavailableGlobalHotkeys>(QGuiApplication::platformName().toStdString());
}

} // namespace ozmi
