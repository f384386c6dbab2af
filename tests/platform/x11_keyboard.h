#pragma once

// The test session's keyboard put into a state the way a user puts it there (setxkbmap, the lock and group keys),
// and put back afterwards, so that a later test starts from the us layout with no lock on.

#include "platform/x11_targets.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <atomic>
#include <string>
#include <vector>

namespace ozmi::test {

class KeyboardScope {
public:
    // Sets the layouts {layouts} ("us,ru"), presses and releases each of {keys} ("Caps_Lock"), then makes the
    // layout {group} (0 for the first) the active one, as a group-switch key does. (xdotool cannot press that key:
    // it puts back the group it found after every key it sends.)
    KeyboardScope(const std::string& layouts, const std::vector<std::string>& keys, int group = 0)
        : display_(XOpenDisplay(nullptr)) {
        tool({"setxkbmap", "-layout", layouts});
        for (const auto& key : keys)
            tool({"xdotool", "key", key});
        if (display_ && group != 0) {
            XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(group));
            XSync(display_, False);
        }
    }
    ~KeyboardScope() {
        tool({"setxkbmap", "-layout", "us"});
        if (!display_)
            return;
        XkbLockModifiers(display_, XkbUseCoreKbd, 0xFF, 0);
        XkbLockGroup(display_, XkbUseCoreKbd, 0);
        XSync(display_, False);
        XCloseDisplay(display_);
    }
    KeyboardScope(const KeyboardScope&) = delete;
    KeyboardScope& operator=(const KeyboardScope&) = delete;

    // The active layout group (0 for the first) and the locked modifiers, as the server holds them now.
    XkbStateRec state() const {
        XkbStateRec state{};
        if (display_)
            XkbGetState(display_, XkbUseCoreKbd, &state);
        return state;
    }
    // The modifiers that the keys {syms} (Caps_Lock, Num_Lock) lock.
    unsigned modifiers_of(const std::vector<KeySym>& syms) const {
        unsigned mask = 0;
        for (const KeySym sym : syms)
            mask |= display_ ? XkbKeysymToModifiers(display_, sym) : 0;
        return mask;
    }

private:
    Display* display_;
};

// Holds a key down, as a user's finger would, until let go or the end of the scope.
class HeldKey {
public:
    explicit HeldKey(std::string key) : key_(std::move(key)) { tool({"xdotool", "keydown", key_}); }
    ~HeldKey() { let_go(); }
    HeldKey(const HeldKey&) = delete;
    HeldKey& operator=(const HeldKey&) = delete;

    void let_go() {
        if (held_.exchange(false))
            tool({"xdotool", "keyup", key_});
    }

private:
    std::string key_;
    std::atomic<bool> held_{true};
};

} // namespace ozmi::test
